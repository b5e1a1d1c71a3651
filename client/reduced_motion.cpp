// GIO's headers come first: they use names that Qt's keywords would otherwise replace.
#include <gio/gio.h>

#include "client/reduced_motion.h"

#include "common/lazy_library.h"

namespace kivo {

namespace {

// GIO is opened by the first look at the setting (the introduction's), not at start-up.
namespace lib {

constexpr auto gio = ::kivo::lazy::libgio;

KIVO_LAZY_FUNCTION(gio, g_object_unref)
KIVO_LAZY_FUNCTION(gio, g_settings_get_boolean)
KIVO_LAZY_FUNCTION(gio, g_settings_new_full)
KIVO_LAZY_FUNCTION(gio, g_settings_schema_has_key)
KIVO_LAZY_FUNCTION(gio, g_settings_schema_source_get_default)
KIVO_LAZY_FUNCTION(gio, g_settings_schema_source_lookup)
KIVO_LAZY_FUNCTION(gio, g_settings_schema_unref)

}  // namespace lib

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";

}  // namespace

bool desktopAsksForReducedMotion() {
    if (!lib::gio().load())
        return false;
    // Looked up first: asking GSettings for a schema that is not installed ends the process.
    GSettingsSchemaSource* source = lib::g_settings_schema_source_get_default();
    if (source == nullptr)
        return false;
    GSettingsSchema* schema = lib::g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
    if (schema == nullptr)
        return false;
    bool reduced = false;
    if (lib::g_settings_schema_has_key(schema, kAnimationsKey)) {
        GSettings* settings = lib::g_settings_new_full(schema, nullptr, nullptr);
        reduced = lib::g_settings_get_boolean(settings, kAnimationsKey) == FALSE;
        lib::g_object_unref(settings);
    }
    lib::g_settings_schema_unref(schema);
    return reduced;
}

}  // namespace kivo
