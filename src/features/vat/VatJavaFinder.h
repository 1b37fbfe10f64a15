#pragma once

#include <optional>

#include "infrastructure/java/JavaDiscovery.h"

namespace velk::core::infra::java {
class ZezizUrBridge;
}  // namespace velk::core::infra::java

namespace velk::core::features::vat {

// What the VAT operations tell the user to do when no Java runtime is found:
// the distribution's own Java package.
inline constexpr const char* kJavaPackageAdvice =
    "Инсталирайте пакета default-jre (sudo apt install default-jre). "
    "След инсталацията рестартирайте ВЕЛК агента и опитайте отново.";

// The Java search the VAT operations make before any portal work: where the
// session's bridge will look for it (ZezizUrBridge::findJava), or findJava
// when the session has no bridge.
std::optional<infra::java::JavaInstall> findJavaForVat(const infra::java::ZezizUrBridge* bridge);

}  // namespace velk::core::features::vat
