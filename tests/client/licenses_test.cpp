// The shipped licence notices: labels, resource paths and texts that carry their licence.
#include "client/licenses.h"

#include <gtest/gtest.h>
#include <map>

namespace kivo {
namespace {

// Walks the notice list in order against this table, so the count, the order and every label,
// resource path and licence phrase must all match. Adding or reordering a notice means editing
// this table too.
TEST(Licenses, EveryNoticeIsShippedWithItsLicenceText) {
    // Label, file and a phrase of the licence the project is under.
    const std::vector<std::tuple<const char*, const char*, const char*>> expected = {
        {"WireGuard Android tunnel", "wireguard-android.txt", "Apache License"},
        {"WireGuard Go", "wireguard-go.txt", "Permission is hereby granted"},
        {"AmneziaWG Android", "amneziawg-android.txt", "Apache License"},
        {"AmneziaWG Go", "amneziawg-go.txt", "Permission is hereby granted"},
        {"KIVO Apple networking backend and linked modules", "amneziawg-notices.txt",
         "Permission is hereby granted"},
        {"Xray proxy core and linked modules", "proxycore-notices.txt",
         "Mozilla Public License Version 2.0"},
        {"KIVO Android / strongSwan / OpenSSL", "strongswan-notices.txt",
         "GNU GENERAL PUBLIC LICENSE"},
        {"WireGuard Apple Kit", "wireguard-apple.txt", "Permission is hereby granted"},
        {"China IPv4 routes (chnroutes2)", "chnroutes2.txt",
         "Attribution-ShareAlike 4.0 International"},
    };
    const QList<LicenseNotice> notices = licenseNotices();
    // ASSERT rather than EXPECT, because the loop below indexes the table by the notices'
    // positions and would read past its end if the counts differed.
    ASSERT_EQ(notices.size(), static_cast<qsizetype>(expected.size()));
    for (qsizetype i = 0; i < notices.size(); ++i) {
        const auto& [label, file, phrase] = expected[static_cast<std::size_t>(i)];
        // Tags every failure inside this iteration with the label, so a mismatch names the notice
        // it came from.
        SCOPED_TRACE(label);
        EXPECT_EQ(notices[i].label, QString::fromUtf8(label));
        EXPECT_EQ(notices[i].assetPath, QStringLiteral(":/assets/licenses/") + file);
        // The text is read back through readLicenseText from the same resource path, so this also
        // checks that the file is bundled at that path.
        const QString text = readLicenseText(notices[i].assetPath);
        // Each text opens with the name of what it covers.
        EXPECT_TRUE(text.startsWith(notices[i].label + "\n"));
        EXPECT_TRUE(text.contains(QString::fromUtf8(phrase)));
    }
}

// Besides the GPL phrase checked in the table, the strongswan notice must also hold the Apache
// licence text and name OpenSSL.
TEST(Licenses, OpenSslPartCarriesTheApacheLicenceToo) {
    const QString text =
        readLicenseText(QStringLiteral(":/assets/licenses/strongswan-notices.txt"));
    EXPECT_TRUE(text.contains(QStringLiteral("Apache License")));
    EXPECT_TRUE(text.contains(QStringLiteral("OpenSSL")));
}

// Checks the attribution parts of the routes notice: its source and that source's link, a
// statement that changes were made, and the link to the licence.
TEST(Licenses, ChinaListNoticeAttributesAndSaysWhatChanged) {
    const QString text = readLicenseText(QStringLiteral(":/assets/licenses/chnroutes2.txt"));
    EXPECT_TRUE(text.contains(QStringLiteral("Misaka Network, Inc.")));
    EXPECT_TRUE(text.contains(QStringLiteral("https://github.com/misakaio/chnroutes2")));
    EXPECT_TRUE(text.contains(QStringLiteral("Changes were made")));
    EXPECT_TRUE(text.contains(QStringLiteral("https://creativecommons.org/licenses/by-sa/4.0/")));
}

// A path with no bundled resource yields an empty text rather than an error.
TEST(Licenses, MissingTextReadsEmpty) {
    EXPECT_TRUE(readLicenseText(QStringLiteral(":/assets/licenses/none.txt")).isEmpty());
}

}  // namespace
}  // namespace kivo
