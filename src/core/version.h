/*
 * Version and patch names; each system's patch name plus its update extension names the downloaded
 * update file that delete_temps removes.
 */
#pragma once

namespace snx {
inline constexpr const char* VERSION = "v5.6.0";
inline constexpr const char* PATCH = "SNX_Patch_10_6_23_4_27";
inline constexpr const char* PATCH_MAC = "SNX_Patch_10_6_23_4_27";
inline constexpr const char* PATCH_LINUX = "SNX_Patch_10_6_23_4_27";
inline constexpr const char* PREVIOUS_PATCH_WIN = "SNX_Patch_10_6_23_4_27";
}  // namespace snx
