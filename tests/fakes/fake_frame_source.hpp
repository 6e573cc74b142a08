/*
 * Replays queued frames, timeouts and errors through the frame source interface, so a test decides
 * what a reader sees and in what order. The test fills the queue with the helper methods; each
 * read then takes the front step and copies its status, error and bytes into the result. Once the
 * queue is empty or the source was interrupted, reads report the end.
 */
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "platform/frame_source.hpp"

namespace corvantide::test {

// Hands out a script of reads, then End. `before_read` runs before each read (to move clocks).
class FakeFrameSource : public platform::FrameSource {
public:
    struct Step {
        platform::FrameRead::Status status = platform::FrameRead::Status::Frame;
        std::vector<std::uint8_t> frame;
        std::string error;
    };

    int link_type() const override { return link; }
    platform::FrameRead next() override {
        // Gets the number of earlier reads, so 0 on the first. It runs before the checks below, so
        // a step it queues or an interrupt it makes already counts for this read.
        if (before_read) before_read(reads);
        ++reads;
        platform::FrameRead r;
        if (script.empty() || interrupted) {
            r.status = platform::FrameRead::Status::End;
            return r;
        }
        // Kept in a member so the step's bytes outlive this call; the next read that takes a step
        // replaces them.
        current = std::move(script.front());
        script.pop_front();
        r.status = current.status;
        r.error = current.error;
        r.frame.data = current.frame;
        r.frame.original_length = static_cast<std::uint32_t>(current.frame.size());
        return r;
    }
    void interrupt() override { interrupted = true; }
    std::uint64_t kernel_drops() override { return drops; }
    bool can_wait() const override { return file; }

    std::uint64_t drops = 0;
    void frame(std::vector<std::uint8_t> f) {
        script.push_back({platform::FrameRead::Status::Frame, std::move(f), {}});
    }
    void timeout() { script.push_back({platform::FrameRead::Status::Timeout, {}, {}}); }
    void error(std::string e) { script.push_back({platform::FrameRead::Status::Error, {}, std::move(e)}); }

    int link = platform::kLinkTypeEthernet;
    std::deque<Step> script;
    Step current;
    std::function<void(int)> before_read;
    int reads = 0;
    bool interrupted = false;
    bool file = false;  // reads as a capture file (nothing arrives while the reader waits)
};

}  // namespace corvantide::test
