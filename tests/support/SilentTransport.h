// SilentTransport: a client connection that takes every frame and sends nothing, for sessions
// a test needs only as members (their address, their record), not as readers.
#pragma once

#include <string>

#include "server/ClientTransport.h"

namespace Brimwell::Test {

class SilentTransport final : public ClientTransport {
public:
    explicit SilentTransport(std::string address = "127.0.0.1") : address_(std::move(address)) {}

    bool write(std::span<const uint8_t>) override { return true; }
    void close(std::string_view) override {}
    const std::string& peerAddress() const override { return address_; }

private:
    const std::string address_;
};

}  // namespace Brimwell::Test
