#pragma once

namespace quorvanel {

inline constexpr const char* client_version = QV_VERSION;
inline constexpr const char* client_version_line = "quorvanel-client " QV_VERSION;

}  // namespace quorvanel
