// kivo-a11y-walker: an assistive-technology client for tests. It finds the application with the
// given process id on the accessibility bus and reads its whole widget tree again and again, the
// way a screen reader does, while it also answers every event the application sends by reading
// the event's source object (name, role, parent, children). Nothing is cached on this side: every
// read is a request the application has to answer.
//
// Usage: kivo-a11y-walker PID
// Prints "ready" once the application was found and read once, and on SIGTERM or SIGINT a last
// line "reads=N walks=W events=E failures=F" before it exits with 0.
#include <atspi/atspi.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Walker {
    int pid = 0;
    AtspiAccessible* app = nullptr;
    GMainLoop* loop = nullptr;
    unsigned long reads = 0;
    unsigned long walks = 0;
    unsigned long events = 0;
    unsigned long failures = 0;
    bool announced = false;
    // The walk runs one object per idle turn, so events are answered between the reads.
    std::vector<AtspiAccessible*> pending;
};

// Counts one request and whether it failed; a failure is expected when an object went away.
bool counted(Walker& w, GError*& error) {
    ++w.reads;
    if (error == nullptr)
        return true;
    ++w.failures;
    g_clear_error(&error);
    return false;
}

void readObject(Walker& w, AtspiAccessible* object) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(object, &error);
    counted(w, error);
    g_free(name);
    atspi_accessible_get_role(object, &error);
    counted(w, error);
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    ++w.reads;
    if (states != nullptr)
        g_object_unref(states);
    gchar* description = atspi_accessible_get_description(object, &error);
    counted(w, error);
    g_free(description);
    atspi_accessible_get_index_in_parent(object, &error);
    counted(w, error);
    // Labels and controlled objects, as a screen reader asks to name a control.
    GArray* relations = atspi_accessible_get_relation_set(object, &error);
    if (counted(w, error) && relations != nullptr) {
        for (guint i = 0; i < relations->len; ++i)
            g_object_unref(g_array_index(relations, AtspiRelation*, i));
        g_array_free(relations, TRUE);
    }
}

void walkOne(Walker& w);

// Set by SIGTERM or SIGINT; the loop ends at its next turn.
volatile sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

// Reads an event's source as a screen reader does when it speaks the change: the object and
// its parent. Events come in bursts when a view changes; the reads keep pace with them.
void onEvent(AtspiEvent* event, void* data) {
    auto& w = *static_cast<Walker*>(data);
    ++w.events;
    if (event->source != nullptr && !stopRequested) {
        readObject(w, event->source);
        GError* error = nullptr;
        AtspiAccessible* parent = atspi_accessible_get_parent(event->source, &error);
        if (counted(w, error) && parent != nullptr) {
            gchar* name = atspi_accessible_get_name(parent, &error);
            counted(w, error);
            g_free(name);
            g_object_unref(parent);
        }
        // Bursts of events must not stop the walk: it goes on between them.
        if (w.app != nullptr)
            walkOne(w);
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

AtspiAccessible* findApplication(Walker& w) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    AtspiAccessible* found = nullptr;
    if (counted(w, error)) {
        for (gint i = 0; i < count && found == nullptr; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
            if (!counted(w, error) || app == nullptr)
                continue;
            const guint pid = atspi_accessible_get_process_id(app, &error);
            if (counted(w, error) && static_cast<int>(pid) == w.pid) {
                found = app;
            } else {
                g_object_unref(app);
            }
        }
    }
    g_object_unref(desktop);
    return found;
}

// Reads the next object of the current walk and queues its children; starts a new walk when
// the last one ended.
void walkOne(Walker& w) {
    if (w.pending.empty()) {
        if (w.walks > 0 && !w.announced) {
            w.announced = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
        ++w.walks;
        atspi_accessible_clear_cache(w.app);
        w.pending.push_back(static_cast<AtspiAccessible*>(g_object_ref(w.app)));
        return;
    }
    AtspiAccessible* object = w.pending.back();
    w.pending.pop_back();
    readObject(w, object);
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(object, &error);
    if (counted(w, error)) {
        for (gint i = count - 1; i >= 0; --i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
            if (counted(w, error) && child != nullptr)
                w.pending.push_back(child);
        }
    }
    g_object_unref(object);
}

gboolean step(void* data) {
    auto& w = *static_cast<Walker*>(data);
    if (stopRequested) {
        g_main_loop_quit(w.loop);
        return G_SOURCE_REMOVE;
    }
    if (w.app == nullptr) {
        w.app = findApplication(w);
        if (w.app == nullptr) {
            g_usleep(20000);
            return G_SOURCE_CONTINUE;
        }
        // Every read goes to the application: nothing is answered from a client-side cache.
        atspi_accessible_set_cache_mask(w.app, ATSPI_CACHE_NONE);
    }
    walkOne(w);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: kivo-a11y-walker PID\n");
        return 2;
    }
    if (atspi_init() < 0) {
        std::fprintf(stderr, "kivo-a11y-walker: no accessibility bus\n");
        return 1;
    }
    Walker w;
    w.pid = std::atoi(argv[1]);
    w.loop = g_main_loop_new(nullptr, FALSE);
    AtspiEventListener* listener = atspi_event_listener_new(onEvent, &w, nullptr);
    for (const char* type : {"object:children-changed", "object:state-changed",
                             "object:property-change", "object:visible-data-changed", "focus:"}) {
        atspi_event_listener_register(listener, type, nullptr);
    }
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    g_idle_add(step, &w);
    g_main_loop_run(w.loop);
    std::printf("reads=%lu walks=%lu events=%lu failures=%lu\n", w.reads, w.walks, w.events,
                w.failures);
    std::fflush(stdout);
    return 0;
}
