// GIO's headers come first: they use names that Qt's keywords would otherwise replace.
#include <gio/gio.h>

#include "client/reduced_motion.h"

namespace kivo {

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";

}  // namespace

bool desktopAsksForReducedMotion() {
    // Looked up first: asking GSettings for a schema that is not installed ends the process.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr)
        return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
    if (schema == nullptr)
        return false;
    bool reduced = false;
    if (g_settings_schema_has_key(schema, kAnimationsKey)) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        reduced = g_settings_get_boolean(settings, kAnimationsKey) == FALSE;
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return reduced;
}

}  // namespace kivo
