#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace corvantide::test {

// A certificate for "localhost" and 127.0.0.1 with its key, made by openssl in `dir`; self-signed, so
// the certificate file is also the CA file a client trusts it through.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
// Fails the calling test (and returns empty paths) when openssl cannot make it.
TestCertificate make_test_certificate(const std::filesystem::path& dir);

// TLS in front of a plain fake: accepts TLS on 127.0.0.1 (ephemeral port) with the given certificate
// and forwards the bytes of each connection to 127.0.0.1:`backend_port`.
class TlsProxy {
public:
    TlsProxy(std::uint16_t backend_port, const TestCertificate& certificate);
    ~TlsProxy();
    TlsProxy(const TlsProxy&) = delete;
    TlsProxy& operator=(const TlsProxy&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "https://127.0.0.1:<port>"

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvantide::test
