// The client library's entry: fixes the start-up values, creates the service objects and shows
// the root view.
#include <QUrl>

#include "client/client_app.h"
#include "embedding/engine.h"
#include "kivo_settings.h"

extern "C" Q_DECL_EXPORT void kivo_app_main(kivo::Engine& engine) {
    kivo::startClient(engine, QUrl(QString::fromUtf8(kivo::settings::kBaseUrl)));
}
