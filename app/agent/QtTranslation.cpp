#include "agent/QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

#include <cstring>
#include <string>

#include "common/Logger.h"
#include "common/TextUtils.h"

namespace velk::agent {

namespace {

constexpr const char* kQtTranslation = "qtbase_bg";

// Whether a translation context is one of Qt's own: a class of Qt ("Q" and a
// capital, no namespace) or the tab bar's close button. The program's classes
// live in namespaces of their own, or carry names of their own.
bool isQtContext(const char* context) {
    if (context == nullptr) {
        return false;
    }
    if (std::strcmp(context, "CloseButton") == 0) {
        return true;
    }
    if (context[0] != 'Q' || context[1] < 'A' || context[1] > 'Z') {
        return false;
    }
    for (const char* c = context; *c != '\0'; ++c) {
        const bool word =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_';
        if (!word) {
            return false;
        }
    }
    return true;
}

// Qt's translation, asked for Qt's own texts alone: whatever the file holds,
// the program's texts are never looked up in it. While it is installed, Qt's
// default locale is Bulgarian too, so that what Qt writes in words (a month)
// agrees with them.
class QtOwnTextsTranslator : public QTranslator {
public:
    QtOwnTextsTranslator() = default;
    ~QtOwnTextsTranslator() override {
        if (localeSet_) {
            QLocale::setDefault(previousLocale_);
        }
    }
    QtOwnTextsTranslator(const QtOwnTextsTranslator&) = delete;
    QtOwnTextsTranslator& operator=(const QtOwnTextsTranslator&) = delete;

    void makeLocaleDefault() {
        previousLocale_ = QLocale();
        QLocale::setDefault(QLocale(QLocale::Bulgarian, QLocale::Bulgaria));
        localeSet_ = true;
    }

    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override {
        if (!isQtContext(context)) {
            return {};
        }
        return QTranslator::translate(context, sourceText, disambiguation, n);
    }

private:
    QLocale previousLocale_;
    bool localeSet_ = false;
};

}  // namespace

QString qtTranslationsFolder() {
    return QLibraryInfo::location(QLibraryInfo::TranslationsPath);
}

std::unique_ptr<QTranslator> installQtTranslation(const QString& folder) {
    auto translator = std::make_unique<QtOwnTextsTranslator>();
    if (!translator->load(QLatin1String(kQtTranslation), folder) ||
        !QCoreApplication::installTranslator(translator.get())) {
        core::logLine(core::LogLevel::Info, std::string("VezoRodarC: Qt's translation ") + kQtTranslation +
                                                " not found in " +
                                                core::escapeControlBytes(folder.toStdString()) +
                                                "; Qt's own texts stay in English");
        return nullptr;
    }
    translator->makeLocaleDefault();
    return translator;
}

}  // namespace velk::agent
