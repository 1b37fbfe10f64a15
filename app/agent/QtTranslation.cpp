#include "agent/QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include <string>

#include "common/Logger.h"
#include "common/TextUtils.h"

namespace velk::agent {

namespace {

constexpr const char* kQtTranslation = "qtbase_bg";

}  // namespace

QString qtTranslationsFolder() {
    return QLibraryInfo::location(QLibraryInfo::TranslationsPath);
}

std::unique_ptr<QTranslator> installQtTranslation(const QString& folder) {
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QLatin1String(kQtTranslation), folder) ||
        !QCoreApplication::installTranslator(translator.get())) {
        core::logLine(core::LogLevel::Info, std::string("VezoRodarC: Qt's translation ") + kQtTranslation +
                                                " not found in " +
                                                core::escapeControlBytes(folder.toStdString()) +
                                                "; Qt's own texts stay in English");
        return nullptr;
    }
    return translator;
}

}  // namespace velk::agent
