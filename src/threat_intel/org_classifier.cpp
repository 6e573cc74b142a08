/*
 * Assigns an owner name to a class by looking for built-in fragments anywhere in its lower-cased
 * text. The two tables are scanned in order and the first hit ends the search, so both table order
 * and entry order decide the result.
 */
#include "threat_intel/org_classifier.hpp"

#include "core/text_case.hpp"

#include <array>

namespace corvantide::threat_intel {
namespace {

// Entries must be lower case, since the name is lowered before the search. The array size must
// equal the number of entries: a larger size would add empty fragments, and an empty fragment is
// found in every name. The trailing space in "square " is significant: "square ltd" matches,
// "squares ltd" does not.
constexpr std::array<std::string_view, 44> kTrustedCorp{
    "apple inc",
    "apple computer",
    "cloudflare",
    "fastly",
    "akamai",
    "edgecast",
    "limelight",
    "incapsula",
    "stackpath",
    "github",
    "gitlab b.v.",
    "atlassian",
    "jetbrains",
    "mozilla",
    "canonical",
    "red hat",
    "automattic",
    "stripe",
    "paypal",
    "square ",
    "adyen",
    "zoom video",
    "discord",
    "slack technologies",
    "whatsapp",
    "signal foundation",
    "dropbox",
    "netflix",
    "spotify",
    "twitch",
    "roblox",
    "free sas",
    "free mobile",
    "orange s.a.",
    "orange france",
    "bouygues telecom",
    "sfr ",
    "numericable",
    "proximus",
    "deutsche telekom",
    "telefonica de espana",
    "telefonica germany",
    "british telecommunications",
    "virgin media",
};

// Reached only when the first table has no hit. The same lower-case and size rules apply.
constexpr std::array<std::string_view, 42> kCloudHyperscaler{
    "amazon.com",
    "amazon technologies",
    "amazon data services",
    "amazon web services",
    "google llc",
    "google cloud",
    "microsoft corporation",
    "microsoft azure",
    "ibm ",
    "oracle corporation",
    "oracle cloud",
    "alibaba",
    "tencent",
    "huawei cloud",
    "ovh sas",
    "ovh gmbh",
    "ovh us",
    "hetzner online",
    "scaleway",
    "online s.a.s",
    "online sas",
    "contabo",
    "netcup",
    "digitalocean",
    "linode",
    "vultr",
    "choopa",
    "rackspace",
    "liquid web",
    "hostwinds",
    "namecheap hosting",
    "colocrossing",
    "leaseweb",
    "m247",
    "serverion",
    "render",
    "vercel",
    "netlify",
    "heroku",
    "fly.io",
    "railway",
    "render.com",
};

}  // namespace

// Every value other than `TrustedCorp` gives the second text, so a new enumerator needs its own
// case here.
std::string_view to_text(OrgClass value) noexcept {
    return value == OrgClass::TrustedCorp ? "trusted_corp" : "cloud_hyperscaler";
}

// The `core::` qualifier is required; without it the function would call itself.
std::string unicode_lower(std::string_view text) { return core::unicode_lower(text); }

// "Amazon.com, Inc." is lowered to "amazon.com, inc.", passes the first table and returns
// `CloudHyperscaler` with "amazon.com". The returned view points at a string literal, not at the
// local `name`, so it stays valid after the call.
std::optional<std::pair<OrgClass, std::string_view>> classify_org(std::optional<std::string_view> owner) {
    if (!owner || owner->empty()) return std::nullopt;
    const std::string name = unicode_lower(*owner);
    for (std::string_view fragment : kTrustedCorp) {
        if (name.find(fragment) != std::string::npos) return std::pair{OrgClass::TrustedCorp, fragment};
    }
    for (std::string_view fragment : kCloudHyperscaler) {
        if (name.find(fragment) != std::string::npos) return std::pair{OrgClass::CloudHyperscaler, fragment};
    }
    return std::nullopt;
}

}  // namespace corvantide::threat_intel
