#pragma once

// `traceroute -n` in place of `tracert -d`, its hop lines rewritten in the form TraceCommand promises.

#include <string>
#include <string_view>

#include "platform/trace_command.hpp"

namespace corvantide::platform::linux_impl {

class TracerouteCommand final : public TraceCommand {
public:
    // `program` is searched on PATH when it holds no "/".
    explicit TracerouteCommand(std::string program = "traceroute") : program_(std::move(program)) {}

    core::Result<TraceOutput> run(const TraceRequest& request) const override;

private:
    std::string program_;
};

// `traceroute -n` output rewritten line by line; lines that are not hop lines are left out. A last line
// without its line end is left out too when `last_line_may_be_cut` (the tool was killed or its output
// was cut), since a cut address can still read as another address.
std::string tracert_lines(std::string_view traceroute_output, bool last_line_may_be_cut);

}  // namespace corvantide::platform::linux_impl
