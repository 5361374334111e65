/*
 * Holds the error texts that callers match with Error::Has on caught errors.
 */
#pragma once

namespace sundrel::alarm {

inline constexpr char kErrUnknownDeviceType[] = "unknown device type";
inline constexpr char kErrRemoteAccessNotEnabled[] = "remote access not enabled";
inline constexpr char kErrNotSupported[] = "not supported";

}  // namespace sundrel::alarm
