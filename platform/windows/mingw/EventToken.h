// The web-view SDK's header includes <EventToken.h>; MinGW-w64 ships the same
// declarations as <eventtoken.h>, and the file system here is case-sensitive.
#pragma once
#include <eventtoken.h>
