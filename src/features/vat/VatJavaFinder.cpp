/*
 * Looks for Java through the session's bridge when there is one, else through the library's own
 * findJava.
 */
#include "features/vat/VatJavaFinder.h"

#include "infrastructure/java/ZezizUrBridge.h"

namespace velk::core::features::vat {

std::optional<infra::java::JavaInstall> findJavaForVat(const infra::java::ZezizUrBridge* bridge) {
    return bridge != nullptr ? bridge->findJava() : infra::java::findJava();
}

}  // namespace velk::core::features::vat
