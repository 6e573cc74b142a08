#pragma once

// Request bodies of the local API, read with json::from_body<X>(body): object form (keys in any
// order, unknown keys skipped) or array form (fields in declared order). Fields are declared in
// element order of the array form; the comment on each says what an absent key becomes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "models/enums.hpp"

namespace corvantide::models {

struct WhitelistBody {
    std::string value;                       // required
    std::string type;                        // required
    std::optional<std::string> description;  // none

    friend bool operator==(const WhitelistBody&, const WhitelistBody&) = default;
};

// The text is interpreted afterwards by profile_kind_from_setup.
struct SetProfileBody {
    std::string profile;  // required

    friend bool operator==(const SetProfileBody&, const SetProfileBody&) = default;
};

struct BlockIpRequest {
    std::string ip;                     // required
    std::optional<std::string> reason;  // none

    friend bool operator==(const BlockIpRequest&, const BlockIpRequest&) = default;
};

struct BlockProgramRequest {
    std::string exe_path;               // required
    std::optional<std::string> reason;  // none

    friend bool operator==(const BlockProgramRequest&, const BlockProgramRequest&) = default;
};

struct AbuseIpDbCheckBody {
    std::string ip;  // required

    friend bool operator==(const AbuseIpDbCheckBody&, const AbuseIpDbCheckBody&) = default;
};

struct AbuseIpDbReportBody {
    std::string ip;                         // required
    std::vector<std::uint16_t> categories;  // empty
    std::string comment;                    // empty

    friend bool operator==(const AbuseIpDbReportBody&, const AbuseIpDbReportBody&) = default;
};

struct AddDecoyBody {
    DecoyKind kind = DecoyKind::Port;  // required, by its name ("port", "host", ...)
    std::string value;                 // required
    std::string label;                 // empty

    friend bool operator==(const AddDecoyBody&, const AddDecoyBody&) = default;
};

// `action` is interpreted afterwards by firewall_decision_from_request.
struct ResolveAlertBody {
    std::string alert_id;  // required
    std::string action;    // required

    friend bool operator==(const ResolveAlertBody&, const ResolveAlertBody&) = default;
};

// The text is interpreted afterwards by analysis_level_from_request.
struct AnalysisLevelBody {
    std::string level;  // required

    friend bool operator==(const AnalysisLevelBody&, const AnalysisLevelBody&) = default;
};

struct SetPolicyBody {
    std::string process;                       // required
    bool allowed = false;                      // required
    std::vector<std::uint16_t> allowed_ports;  // required: an empty list reads, an absent one does not

    friend bool operator==(const SetPolicyBody&, const SetPolicyBody&) = default;
};

// One automatic response rule, as the API takes it and table `playbook_rules` stores it.
struct PlaybookRule {
    std::optional<std::int64_t> id;         // none
    std::string name;                       // required
    std::string categories;                 // required
    std::string min_severity;               // required
    std::uint32_t threshold = 0;            // required
    std::uint64_t window_secs = 0;          // required
    bool block_src_ip = false;              // required
    bool block_dst_ip = false;              // required
    bool enabled = false;                   // required
    std::optional<std::string> created_at;  // none

    friend bool operator==(const PlaybookRule&, const PlaybookRule&) = default;
};

core::Status read_value(json::Reader& r, WhitelistBody& out);
core::Status read_value(json::Reader& r, SetProfileBody& out);
core::Status read_value(json::Reader& r, BlockIpRequest& out);
core::Status read_value(json::Reader& r, BlockProgramRequest& out);
core::Status read_value(json::Reader& r, AbuseIpDbCheckBody& out);
core::Status read_value(json::Reader& r, AbuseIpDbReportBody& out);
core::Status read_value(json::Reader& r, AddDecoyBody& out);
core::Status read_value(json::Reader& r, ResolveAlertBody& out);
core::Status read_value(json::Reader& r, AnalysisLevelBody& out);
core::Status read_value(json::Reader& r, SetPolicyBody& out);
core::Status read_value(json::Reader& r, PlaybookRule& out);

}  // namespace corvantide::models
