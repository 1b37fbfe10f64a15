/*
 * Builds the translatable title, message and status line shown while another program holds the
 * local API's port, each passed through QObject::tr.
 */
#include "ui/PortTakenText.h"

#include <QObject>

namespace velk::ui {

QString portTakenTitle() {
    return QObject::tr("Локалният API на агента не работи");
}

QString portTakenMessage(int port) {
    // Both %1 markers, the one in the sentence and the one in the ss command, take the same port
    // number from the single arg call.
    return QObject::tr(
               "Порт %1 на този компютър е зает от друга програма, затова страниците в браузъра не "
               "могат да се свържат с агента. Агентът ще заеме порта сам, щом той се освободи: "
               "спрете другата програма. Коя е тя, показва командата ss -ltnp 'sport = :%1'")
        .arg(port);
}

QString portTakenStatus(int port) {
    return QObject::tr("Локалният API на агента не работи: порт %1 е зает от друга програма.").arg(port);
}

}  // namespace velk::ui
