/*
 * Maps outside text onto the enums through the name tables in the header. A match yields a table
 * index, which is cast straight to the enum, so each table must keep declaration order. Stored
 * text falls back to a default, while request and setup text reports a mismatch to the caller.
 */
#include "models/enums.hpp"

#include <fmt/format.h>

namespace corvantide::models {

std::string expected_one_of(std::span<const std::string_view> names) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator precedes every name but the first; an empty list leaves just "one of ".
        if (i != 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

Severity severity_from_stored(std::optional<std::string_view> text) noexcept {
    if (text) {
        if (auto v = from_name<Severity>(*text)) return *v;
    }
    return Severity::Medium;
}

ThreatCategory threat_category_from_stored(std::optional<std::string_view> text) noexcept {
    if (text) {
        if (auto v = from_name<ThreatCategory>(*text)) return *v;
    }
    return ThreatCategory::Unknown;
}

core::Result<AnalysisLevel> analysis_level_from_request(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        // Folds ASCII only, independent of locale: "HIGH" becomes "high", index 2,
        // AnalysisLevel::High.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (auto i = detail::find_exact(detail::analysis_level_lower_names, lowered)) {
        return static_cast<AnalysisLevel>(*i);
    }
    // Quotes `text`, not `lowered`, to keep the caller's spelling.
    return core::fail(fmt::format("niveau invalide: {} (attendu: low/medium/high)", text));
}

std::optional<ProfileKind> profile_kind_from_setup(std::string_view text) noexcept {
    if (auto i = detail::find_exact(detail::profile_kind_setup_names, text)) return static_cast<ProfileKind>(*i);
    return std::nullopt;
}

std::optional<FirewallDecision> firewall_decision_from_request(std::string_view text) noexcept {
    if (auto i = detail::find_exact(detail::firewall_decision_request_names, text)) {
        return static_cast<FirewallDecision>(*i);
    }
    return std::nullopt;
}

}  // namespace corvantide::models
