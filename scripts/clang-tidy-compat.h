// Read by clang-tidy alone (scripts/clang-tidy.sh), never built. clang-tidy 14 has no
// __builtin_source_location, without which libstdc++ 12's <source_location> declares nothing;
// this stand-in lets it read the files that use one.
#if defined(__clang__) && __clang_major__ < 15 && !__has_builtin(__builtin_source_location)
#include <cstdint>
namespace std {
struct source_location
{
    static constexpr source_location current() noexcept { return {}; }
    constexpr std::uint_least32_t line() const noexcept { return 0; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }
    constexpr const char* file_name() const noexcept { return ""; }
    constexpr const char* function_name() const noexcept { return ""; }
};
} // namespace std
#endif
