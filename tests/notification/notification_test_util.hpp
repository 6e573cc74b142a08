/*
 * Gives the notification tests a filter for captured log text and one fixed alert whose values
 * their expectations can rely on.
 */
#pragma once

#include <string>
#include <vector>

#include "models/threat_alert.hpp"

namespace corvantide::notification::testing {

// The log lines of `out` that hold `text`.
inline std::vector<std::string> lines_with(const std::string& out, const std::string& text) {
    std::vector<std::string> found;
    std::size_t pos = 0;
    // For "ab\ncd" the first pass takes "ab" and moves pos to 3; the second finds no newline,
    // takes "cd" up to the end and stops.
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (line.find(text) != std::string::npos) found.push_back(line);
        pos = end + 1;
    }
    return found;
}

// Critical port scan from 10.0.0.5 to 10.0.0.9:22, without the optional texts.
inline models::AlertNotification sample_alert() {
    models::AlertNotification a;
    // Destination address, port and Unix time: 1741944601 is the timestamp below. The webhook test
    // spells out this alert's JSON, so a change here must be made there too.
    a.alert_id = "10.0.0.9-22-1741944601";
    a.timestamp = "2025-03-14T09:30:01+00:00";
    a.severity = "critical";
    a.category = "port_scan";
    a.src_ip = "10.0.0.5";
    a.dst_ip = "10.0.0.9";
    a.dst_port = 22;
    a.protocol = "TCP";
    a.process = "sshd";
    a.anomaly_score = 90;
    return a;
}

}  // namespace corvantide::notification::testing
