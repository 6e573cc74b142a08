#include "capture/baseline_feed.hpp"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "platform/ip_address.hpp"

namespace corvantide::capture {

bool is_observable_destination(std::string_view dst_ip) {
    const auto a = platform::IpAddress::parse(dst_ip);
    if (!a) return false;
    const auto& b = a->bytes;
    if (a->is_v4()) {
        if (b[0] == 10 || b[0] == 127) return false;
        if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
        if (b[0] == 192 && b[1] == 168) return false;
        if (b[0] == 169 && b[1] == 254) return false;
        if ((b[0] & 0xF0) == 224) return false;
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
        if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
        return true;
    }
    if (b[0] == 0xFF) return false;
    bool zero_head = true;
    for (std::size_t i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
    return !(zero_head && (b[15] == 0 || b[15] == 1));
}

std::string executable_hash(const std::string& path) {
    const std::string unreadable = fmt::format("path:{}", path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return unreadable;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return unreadable;
    std::array<char, 64 * 1024> buf{};
    while (in) {
        in.read(buf.data(), buf.size());
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount())) != 1)
            return unreadable;
    }
    if (in.bad()) return unreadable;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return unreadable;
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string ExecutableHashCache::hash(const std::string& exe_path) {
    if (exe_path.empty()) return {};
    if (auto cached = cache_.get(exe_path)) return *cached;
    std::string h = executable_hash(exe_path);
    ++files_read_;
    cache_.insert_if_absent(exe_path, h);
    return *cache_.get(exe_path);
}

std::string_view leading_characters(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

void observe_flow(const FlowRecord&, baseline::BaselineStore&, const threat_intel::GeoIp*) {}

}  // namespace corvantide::capture
