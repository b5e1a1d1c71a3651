// The client library's entry: fixes the start-up values, creates the service objects and shows
// the root view.
#include <QLabel>

#include "embedding/engine.h"

extern "C" Q_DECL_EXPORT void kivo_app_main(kivo::Engine& engine) {
    auto* root = new QLabel(QStringLiteral("KIVO VPN"));
    root->setAlignment(Qt::AlignCenter);
    engine.runApp(root);
}
