// Serves the compiled-in local content, stored Brotli-compressed and
// decompressed on each request.

#include <brotli/decode.h>

#include "linux/gtk_backend.h"

namespace platform::linux_backend {

namespace {

// Holds only a view: the asset table behind the span has to outlive every request served from it.
struct SchemeData {
    std::span<const LocalAsset> assets;
};

void fail(WebKitURISchemeRequest* request, GQuark domain, int code, const char* message) {
    const GErrorPtr error(g_error_new_literal(domain, code, message));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Answers one request exactly once, either with the decompressed asset or with an error; each
// failing branch returns straight after fail().
void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* scheme = static_cast<const SchemeData*>(data);
    const char* host_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = host_path ? host_path : "";
    // The bare host means its index page, as it would on any web server.
    if (path.empty() || path == "/") path = "/index.html";
    // A URI that does not parse, or has no host, leaves the host empty and goes through the same
    // comparison as any other.
    const GUriRef uri(
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
    const std::string host = uri && g_uri_get_host(uri.get()) ? g_uri_get_host(uri.get()) : "";

    const auto asset = std::find_if(scheme->assets.begin(), scheme->assets.end(),
                                    [&](const LocalAsset& a) { return a.path == path; });
    // Both parts have to match: a known path under another host is not found either. Paths compare
    // exactly, including case and the leading slash.
    if (host != kLocalHost || asset == scheme->assets.end()) {
        fail(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        return;
    }
    // g_malloc(0) returns null, so an empty asset still gets one byte and the decoder and the
    // stream a real pointer.
    GOwned<std::uint8_t, g_free> buffer(
        static_cast<std::uint8_t*>(g_malloc(asset->size ? asset->size : 1)));
    // Goes in as the buffer's capacity and comes out as the bytes written. With a recorded size of
    // 1000, data that expands to 1200 fails in the decoder, while data that expands to 900 decodes
    // but is caught by the size comparison.
    std::size_t decoded_size = asset->size;
    if (BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &decoded_size,
                                buffer.get()) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded_size != asset->size) {
        fail(request, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "corrupt local content");
        return;
    }
    // The stream takes over the buffer and frees it with g_free; on the error paths above, the
    // buffer's owner frees it instead.
    const GRef<GInputStream> stream(g_memory_input_stream_new_from_data(
        buffer.release(), static_cast<gssize>(decoded_size), g_free));
    const std::string mime(asset->mime);
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(decoded_size),
                                     mime.c_str());
}

}  // namespace

void GtkBackend::register_local_content() {
    const std::string scheme(kLocalScheme);
    // The context lives as long as the process; so does this.
    auto* data = new SchemeData{config().local_assets};
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &serve, data, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace platform::linux_backend
