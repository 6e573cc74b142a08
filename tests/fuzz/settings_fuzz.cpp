// The settings readers on arbitrary text: no crash, and whatever reads writes back to text that
// reads to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto s = corvantide::models::read_storage_config(text)) {
        auto again = corvantide::models::read_storage_config(corvantide::models::write_storage_config(*s));
        if (!again || !(*again == *s)) std::abort();
    }
    if (auto p = corvantide::models::read_profile_config(text)) {
        auto again = corvantide::models::read_profile_config(corvantide::models::write_profile_config(*p));
        if (!again || !(*again == *p)) std::abort();
    }
    (void)corvantide::models::read_notification_config(text);
    return 0;
}
