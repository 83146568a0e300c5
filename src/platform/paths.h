// Paths of the files that outlive one invocation. Tests run the binary in a
// private mount namespace instead of redirecting these.
#pragma once

namespace tovrask::paths {

inline constexpr const char* kEtcDir = "/etc/xray";
inline constexpr const char* kRunJson = "/etc/xray/run.json";
inline constexpr const char* kLastGoodJson = "/etc/xray/last-good.json";
// The settings run.json and last-good.json were made from, which a
// rollback puts back in place of kUciConfig.
inline constexpr const char* kRunUci = "/etc/xray/run.uci";
inline constexpr const char* kLastGoodUci = "/etc/xray/last-good.uci";
inline constexpr const char* kUciConfig = "/etc/config/xray";
inline constexpr const char* kNftDir = "/etc/xray/nft";
inline constexpr const char* kNftScript = "/etc/xray/nft/kelmor.nft";
inline constexpr const char* kLastGoodNft = "/etc/xray/nft/last-good.nft";
inline constexpr const char* kSnapshotDir = "/etc/xray/snapshot";
inline constexpr const char* kRouteSnap = "/etc/xray/snapshot/route.json";
inline constexpr const char* kSubsDir = "/etc/xray/subs";
inline constexpr const char* kStateDir = "/etc/xray/state";
inline constexpr const char* kVarRunDir = "/var/run/xray";
inline constexpr const char* kPendingApply = "/var/run/xray/pending-apply";
inline constexpr const char* kLockFile = "/var/run/xray/lock";

}  // namespace tovrask::paths
