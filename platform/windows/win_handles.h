#pragma once

// Release-on-destroy owners for the Win32 handles and COM objects the backend
// holds, all on the one UniqueHandle template.

#include <objbase.h>
#include <windows.h>

#include "core/unique_handle.h"

namespace platform::windows_backend {

// A handle released by one Win32 call, null when it owns nothing. (Calls
// that fail with INVALID_HANDLE_VALUE are not kept in these.)
template <class H, auto Release>
struct Win32Traits {
    using Handle = H;
    static Handle null() { return nullptr; }
    static void release(Handle handle) noexcept { (void)Release(handle); }
};

using WindowHandle = UniqueHandle<Win32Traits<HWND, &DestroyWindow>>;
using MenuHandle = UniqueHandle<Win32Traits<HMENU, &DestroyMenu>>;
using IconHandle = UniqueHandle<Win32Traits<HICON, &DestroyIcon>>;
using AcceleratorHandle = UniqueHandle<Win32Traits<HACCEL, &DestroyAcceleratorTable>>;
using KeyHandle = UniqueHandle<Win32Traits<HKEY, &RegCloseKey>>;
using GdiHandle = UniqueHandle<Win32Traits<HGDIOBJ, &DeleteObject>>;
using KernelHandle = UniqueHandle<Win32Traits<HANDLE, &CloseHandle>>;

// One reference to a COM object.
template <class T>
struct ComTraits {
    using Handle = T*;
    static Handle null() { return nullptr; }
    static void release(Handle object) noexcept { object->Release(); }
};
template <class T>
using ComRef = UniqueHandle<ComTraits<T>>;

// Memory a COM call handed over (CoTaskMemAlloc).
template <class T>
struct TaskMemTraits {
    using Handle = T*;
    static Handle null() { return nullptr; }
    static void release(Handle memory) noexcept { CoTaskMemFree(memory); }
};
template <class T>
using TaskMem = UniqueHandle<TaskMemTraits<T>>;

}  // namespace platform::windows_backend
