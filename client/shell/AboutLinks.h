#pragma once

// The project's own addresses, shown in the about box and opened by Report a bug. Kept in one
// place so that a release can point them elsewhere.
namespace aboutLinks {

inline constexpr char kHomepage[] = "https://tarnwick.example.org/";
inline constexpr char kSupportMail[] = "support@tarnwick.example.org";
inline constexpr char kIssuePage[] = "https://tarnwick.example.org/issues";

}  // namespace aboutLinks
