// The app bundle stand-in: this process's bundle identifier and whether it
// runs as an app extension (the broadcast-extension program says so once at
// start-up). An extension scopes shared names by the identifier of the app
// that contains it. Every function may be called from any thread.
#pragma once

#include <string>

namespace kivo::platform {

// The bundle identifier: the one the host set, else "com.kivo.<program>".
std::string BundleIdentifier();
// "" restores the default.
void SetBundleIdentifier(const std::string& identifier);

// True only in an extension process (false until set).
bool IsAppExtension();
// Marks this process as an extension (or not), keeping the containing app.
void SetAppExtension(bool isExtension);
// Marks this process as an extension of the app `containingAppIdentifier`.
void SetAppExtension(bool isExtension, const std::string& containingAppIdentifier);

// The identifier of the containing app: in an extension the one given to
// SetAppExtension (its own identifier when none was given), else
// BundleIdentifier().
std::string MainAppBundleIdentifier();

}  // namespace kivo::platform
