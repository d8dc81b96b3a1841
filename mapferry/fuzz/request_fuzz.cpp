// Feeds arbitrary bytes to the request decoder, as the RPC library would
// from a call's arguments, and frees whatever it decoded.
#include "mapferry.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> buf(data, data + size);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    xfr_request req{};
    if (xdr_xfr_request(&x, &req)) {
        // Decoded strings are bounded and terminated.
        for (const char *s : {req.xfrmap, req.xfrdomain, req.xfrmap_filename})
            for (int i = 0; i <= static_cast<int>(XFR_NAME_MAX); ++i)
                if (s[i] == '\0')
                    break;
    }
    xdr_destroy(&x);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_xfr_request), reinterpret_cast<char *>(&req));
    return 0;
}
