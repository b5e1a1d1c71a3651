#include "featured_screen_fixture.h"

#include <QPointer>

#include "support/run_task.h"

namespace kivo::test {

FeaturedScreen::FeaturedScreen(ConnectionHarness& h, bool desktop)
    : messenger(&h.messenger), script(&h.messenger) {
    if (desktop) {
        script.answer("capabilities", map({{"desktop", true}, {"updates", false}}));
        script.answer("desktopSettings", map({{"startup", false},
                                              {"autoConnect", false},
                                              {"startupLaunch", false},
                                              {"available", true}}));
        script.answer("desktopState", Value());
    }
    features = std::make_unique<AppFeatures>(&h.messenger);
    stack.resize(420, 900);
    ConnectionScreen::Dependencies deps;
    deps.services = ConnectionController::Services{
        h.api.get(), h.vpn.get(), h.devices.get(), h.leases.get(), h.routing.get(), {}, {}};
    deps.navigator = &navigator;
    deps.features = features.get();
    screen = new ConnectionScreen(deps);
    navigator.setRoot(screen);
    stack.show();
    ready = waitUntil([&] { return !screen->loading() && script.count("capabilities") == 1; });
    drainEvents();
}

FeaturedScreen::~FeaturedScreen() {
    // The screen holds the features object until its destructor has run.
    QPointer<ConnectionScreen> gone(screen);
    navigator.setRoot(new QWidget);
    delete gone.data();
    features.reset();
}

}  // namespace kivo::test
