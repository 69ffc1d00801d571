// DNS-SD through Avahi's client library, which talks to avahi-daemon over the system bus. One
// client per advert, on a threaded poll of its own; every call on it from outside its callbacks
// holds the poll's lock, as the library asks.
#include "transfercore/PageAdvert.hpp"

#include "config.h"
#include "platform/OwnName.hpp"
#include "transfercore/ThreadAnnotations.hpp"

#if PELLORIN_HAVE_AVAHI
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#endif

#include <mutex>

namespace transfercore {

#if PELLORIN_HAVE_AVAHI

struct PageAdvert::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    // Read on the poll's thread under its lock, written under it too.
    std::string name;
    std::uint16_t port = 0;
    mutable Mutex lock;  // guards host, for readers outside the poll's thread
    std::optional<std::string> host GUARDED_BY(lock);

    void setHost(std::optional<std::string> value) {
        {
            MutexLock hold(lock);
            host = value;
        }
        sys::setAdvertisedName(value.value_or(""));
    }

    // On the poll's thread (or under its lock): (re)publishes both services.
    void publish() {
        if (client == nullptr || name.empty() || port == 0) return;
        if (avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
        if (group == nullptr) {
            group = avahi_entry_group_new(client, &State::groupChanged, this);
            if (group == nullptr) return;
        } else {
            avahi_entry_group_reset(group);
        }
        for (;;) {
            const int http = avahi_entry_group_add_service(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), name.c_str(),
                "_http._tcp", nullptr, nullptr, port, "path=/", nullptr);
            const int own = http < 0 ? http
                                     : avahi_entry_group_add_service(
                                           group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                           AvahiPublishFlags(0), name.c_str(), "_pellorin._tcp",
                                           nullptr, nullptr, port, "path=/", nullptr);
            if (own == AVAHI_ERR_COLLISION) {
                rename();
                avahi_entry_group_reset(group);
                continue;
            }
            if (own < 0) return;
            break;
        }
        avahi_entry_group_commit(group);
        const char* fqdn = avahi_client_get_host_name_fqdn(client);
        setHost(fqdn ? std::optional<std::string>(fqdn) : std::nullopt);
    }

    void rename() {
        char* other = avahi_alternative_service_name(name.c_str());
        if (other != nullptr) {
            name = other;
            avahi_free(other);
        }
    }

    static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
        auto* self = static_cast<State*>(data);
        self->group = g;
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another machine has the name: take "NAME #2" and try again.
            self->rename();
            self->publish();
        }
    }

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* data) {
        auto* self = static_cast<State*>(data);
        self->client = c;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->publish();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host's own name is changing; the services follow once it is settled.
                if (self->group != nullptr) avahi_entry_group_reset(self->group);
                break;
            case AVAHI_CLIENT_FAILURE:
            case AVAHI_CLIENT_CONNECTING:
                self->setHost(std::nullopt);
                break;
        }
    }
};

PageAdvert::PageAdvert() : state_(std::make_unique<State>()) {}

PageAdvert::~PageAdvert() {
    withdraw();
}

bool PageAdvert::available() {
    return true;
}

void PageAdvert::advertise(const std::string& name, std::uint16_t port) {
    State& s = *state_;
    if (s.poll == nullptr) {
        s.poll = avahi_threaded_poll_new();
        if (s.poll == nullptr) return;
        s.name = name;
        s.port = port;
        int error = 0;
        // Without a daemon this fails at once; the page is then found by its address alone.
        AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(s.poll), AvahiClientFlags(0),
                                               &State::clientChanged, &s, &error);
        if (client == nullptr) s.client = nullptr;  // a failing client is freed by the library
        if (s.client == nullptr || avahi_threaded_poll_start(s.poll) < 0) withdraw();
        return;
    }
    avahi_threaded_poll_lock(s.poll);
    s.name = name;
    s.port = port;
    s.publish();
    avahi_threaded_poll_unlock(s.poll);
}

void PageAdvert::withdraw() {
    State& s = *state_;
    if (s.poll == nullptr) return;
    avahi_threaded_poll_stop(s.poll);
    // Freeing the client frees its groups, which unpublishes them.
    if (s.client != nullptr) avahi_client_free(s.client);
    avahi_threaded_poll_free(s.poll);
    s.poll = nullptr;
    s.client = nullptr;
    s.group = nullptr;
    s.setHost(std::nullopt);
}

std::optional<std::string> PageAdvert::hostName() const {
    MutexLock hold(state_->lock);
    return state_->host;
}

#else

struct PageAdvert::State {};

PageAdvert::PageAdvert() = default;
PageAdvert::~PageAdvert() = default;
bool PageAdvert::available() {
    return false;
}
void PageAdvert::advertise(const std::string&, std::uint16_t) {}
void PageAdvert::withdraw() {}
std::optional<std::string> PageAdvert::hostName() const {
    return std::nullopt;
}

#endif

}  // namespace transfercore
