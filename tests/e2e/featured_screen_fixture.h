// A connection screen over a connection harness's services with the desktop features object,
// inside a page stack like the product's. With `desktop`, a scripted app channel reports the
// desktop capability; without it the host serves no app channel.
#pragma once

#include <QStackedWidget>
#include <memory>

#include "client/app_channel_fixture.h"
#include "client/app_features.h"
#include "client/connection_screen.h"
#include "connection_harness_fixture.h"
#include "embedding/navigator.h"

namespace kivo::test {

struct FeaturedScreen {
    FeaturedScreen(ConnectionHarness& h, bool desktop);
    ~FeaturedScreen();

    BinaryMessenger* messenger;
    AppChannelScript script;
    std::unique_ptr<AppFeatures> features;
    QStackedWidget stack;
    Navigator navigator{&stack};
    ConnectionScreen* screen = nullptr;
    // The screen finished its start and asked for the capabilities once.
    bool ready = false;
};

}  // namespace kivo::test
