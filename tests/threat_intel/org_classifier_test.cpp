/*
 * Owner names go through the classifier in a table of cases, each checked for its class and for
 * the fragment that decided it; lower-casing is then tested on its own.
 */
#include "threat_intel/org_classifier.hpp"

#include <gtest/gtest.h>

namespace corvantide::threat_intel {
namespace {

TEST(ClassifyOrg, FirstFragmentOfTrustedThenCloudList) {
    struct Case {
        std::optional<std::string_view> owner;
        std::optional<OrgClass> cls;
        std::string_view fragment;
    };
    // The trusted list is tried first, so "google llc via cloudflare" is decided by cloudflare
    // although google stands earlier in the text. Fragments may end in a blank: "square " matches
    // "Square Inc" but not "SquareSpace", and "ibm " misses a bare "IBM". Accents are kept, so
    // "telefónica" differs from "telefonica". The İ literal is split because the B after it would
    // be read as another hex digit.
    const Case cases[] = {
        {"CLOUDFLARENET", OrgClass::TrustedCorp, "cloudflare"},
        {"Amazon Technologies Inc.", OrgClass::CloudHyperscaler, "amazon technologies"},
        {"Amazon.com, Inc.", OrgClass::CloudHyperscaler, "amazon.com"},
        {"Square Inc", OrgClass::TrustedCorp, "square "},
        {"SquareSpace", std::nullopt, ""},
        {"IBM", std::nullopt, ""},
        {"IBM Cloud", OrgClass::CloudHyperscaler, "ibm "},
        {"google llc via cloudflare", OrgClass::TrustedCorp, "cloudflare"},
        {"Render Services", OrgClass::CloudHyperscaler, "render"},
        {"Fly.io, Inc.", OrgClass::CloudHyperscaler, "fly.io"},
        {"TELEFÓNICA DE ESPAÑA", std::nullopt, ""},
        {"Telefonica de Espana", OrgClass::TrustedCorp, "telefonica de espana"},
        {"   ", std::nullopt, ""},
        {"", std::nullopt, ""},
        {std::nullopt, std::nullopt, ""},
        {"\xC4\xB0"
         "BM Cloud",
         std::nullopt, ""},  // İ lower-cases to i + combining dot, not to plain i
    };
    for (const auto& c : cases) {
        const auto got = classify_org(c.owner);
        const std::string label(c.owner.value_or("<none>"));
        // Stops on a mismatch, so *c.cls below is read only when it holds a value.
        ASSERT_EQ(got.has_value(), c.cls.has_value()) << label;
        if (got) {
            EXPECT_EQ(got->first, *c.cls) << label;
            EXPECT_EQ(got->second, c.fragment) << label;
        }
    }
    EXPECT_EQ(to_text(OrgClass::TrustedCorp), "trusted_corp");
    EXPECT_EQ(to_text(OrgClass::CloudHyperscaler), "cloud_hyperscaler");
}

TEST(UnicodeLower, LowersBeyondAscii) {
    EXPECT_EQ(unicode_lower("TELEFÓNICA ÉÀ Ω"), "telefónica éà ω");
    // Bytes that are not valid UTF-8 pass through unchanged.
    EXPECT_EQ(unicode_lower("bad\xff"), "bad\xff");
}

}  // namespace
}  // namespace corvantide::threat_intel
