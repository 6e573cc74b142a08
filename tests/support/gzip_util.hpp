/*
 * Compresses a buffer into a gzip stream and back, wholly in memory, through zlib.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

namespace corvantide::test {

inline std::string gzip_bytes(std::string_view data) {
    z_stream zs{};
    // Adding 16 to the window bits selects the gzip wrapper in place of zlib's own; gunzip_bytes
    // asks for the same.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for these settings, so one deflate call with Z_FINISH
    // has room for everything; the string is then cut to the bytes written.
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The data of a whole gzip stream; nothing when it is not one or ends early.
inline std::optional<std::string> gunzip_bytes(std::string_view data) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[65536];
    int rc = Z_OK;
    // Each pass offers an empty chunk and keeps what was filled. Input that ends early stops the
    // loop with an error code once inflate can make no progress.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace corvantide::test
