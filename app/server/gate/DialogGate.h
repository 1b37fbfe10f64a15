#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::server {

// The local API shows the user one dialog at a time. A modal dialog's own
// event loop delivers the next queued call, so without this every request of
// a web page would open its dialog on top of the last and hold a worker until
// the user has answered them all. It is also fair to the user: a requester
// whose dialogs the user keeps declining is refused for a while, longer with
// each decline, so a page that asks again the moment it is answered cannot
// keep the screen from every other page. A user who declines once by mistake
// and asks again at once still gets the dialog. Requesters are held by site
// (requesterSite), so a page gains nothing by asking from its subdomains or
// other page addresses.
//
// Sites cost a page nothing to make (a subdomain of a free private suffix,
// an IPv6 address), so the sites the user has not confirmed are also held
// as one: once several of them have been declined within a few minutes, each
// further decline of one holds them all, as one site's declines hold it. A
// site whose dialog the user confirmed goes on as before.
//
// The person breaks the tie: each held site is named to them, at a pace a
// person reads (HeldSites chooses which), and the one they let through shows
// its next dialog whatever holds it back.
//
// Where no person can see a dialog at all (the agent runs without a
// desktop), the gate gives no turn to anyone: a dialog shown there would keep
// the screen from every page until its time limit, answering nobody. Safe
// from any thread.
class DialogGate {
public:
    // A claim on the screen. Copies share it; the gate opens again when the
    // last copy goes, which may be on the GUI thread once the dialog closes.
    using Turn = std::shared_ptr<const void>;
    // Monotonic time in nanoseconds.
    using SteadyClock = std::function<std::int64_t()>;

    // A site's first decline holds nothing. The second holds it for
    // kFirstHold: long enough for the user to turn to another page and ask
    // from there. Each further one doubles the hold, up to kMaxHold, so a
    // page that loops gets ever fewer dialogs.
    static constexpr std::chrono::seconds kFirstHold{5};
    static constexpr std::chrono::seconds kMaxHold{std::chrono::minutes(5)};
    // A site's declines are forgotten this long after its last one; longer
    // than the longest hold, so a page held that long is not forgiven by it.
    static constexpr std::chrono::seconds kRemembered{std::chrono::minutes(15)};
    // Sites remembered at most, declined and confirmed ones each; beyond them
    // the one declined (or confirmed) longest ago is forgotten first. Each
    // record costs the user an answer, so only a very long session comes
    // near.
    static constexpr std::size_t kMaxSites = 1024;

    // The sites not confirmed are held as one once this many of them have
    // been declined within kCrowdWindow: a user who declines two pages by
    // mistake is not held up by it. The decline that makes them so many
    // holds them for kCrowdFirstHold, the hold of one site's third decline,
    // so pages that rotate their sites get no more dialogs than one page
    // that loops; each further decline of such a site doubles it, up to
    // kMaxHold, until none has been declined for kRemembered.
    static constexpr std::size_t kCrowdSites = 3;
    static constexpr std::chrono::seconds kCrowdWindow{std::chrono::minutes(5)};
    static constexpr std::chrono::seconds kCrowdFirstHold{2 * kFirstHold};
    // A site confirmed this long ago or less is not held with the others:
    // the application the user works with all day.
    static constexpr std::chrono::seconds kConfirmedRemembered{std::chrono::hours(24)};
    // A site the person let through keeps its leave this long at most, for
    // its next request; at most kMaxPasses sites keep one, the one let
    // through longest ago is forgotten first.
    static constexpr std::chrono::seconds kPassKept{std::chrono::minutes(10)};
    static constexpr std::size_t kMaxPasses = 16;

    explicit DialogGate(SteadyClock now);
    DialogGate(const DialogGate&) = delete;
    DialogGate& operator=(const DialogGate&) = delete;

    // What held a request back.
    enum class Hold {
        None,
        // The declines of its own site.
        Site,
        // The declines of the sites the user has not confirmed, its own
        // among them.
        Crowd,
    };

    // A held site to tell the person of, by name.
    struct Notice {
        // The site, as letThrough takes it.
        std::string site;
        // What names it: the origin of one of its requests, at most
        // HeldSites::kMaxShownBytes, bytes as the page sent them.
        std::string requester;
        Hold hold = Hold::Site;
        // How long until its hold ends, in whole seconds rounded up.
        std::chrono::seconds timeLeft{0};
    };

    // What a request on behalf of a requester got: the turn, or why not.
    struct Entry {
        Turn turn;
        // Refused because nobody can see a dialog (setNobodyToAsk).
        bool nobodyToAsk = false;
        // Refused because of a hold while no other turn is held; false when
        // refused because another dialog has the screen.
        bool heldBack = false;
        // The hold that refused it; of two, the one that ends later.
        Hold hold = Hold::None;
        // While held back: how long until the hold ends, in whole seconds
        // rounded up.
        std::chrono::seconds timeLeft{0};
        // The whole length of the hold on the first request that it refuses,
        // zero on every other: the one to tell of it.
        std::chrono::seconds firstRefusalOfHold{0};
        // A held site to tell the person of now: the requester's own on the
        // first request a hold refuses; on others, at most once in
        // HeldSites::kNoticePace, the site that HeldSites names, which may be
        // another one than the requester's.
        std::optional<Notice> notice;
        // The turn was given because the person let the requester's site
        // through, while a hold would have refused it.
        bool letThrough = false;
    };

    // The turn, or an empty one while another turn is held. May outlive the
    // gate. For dialogs that name no requester.
    Turn tryEnter();
    // The same for a dialog shown on behalf of requester (the text the user
    // sees as the one who asks), also empty while requester is held back.
    Turn tryEnter(const std::string& requester);
    // As tryEnter(requester), saying why the turn is empty.
    Entry enter(const std::string& requester);

    // The user declined a dialog of requester, or left it unanswered: one
    // more decline of its whole site, which may hold it from now, and of the
    // sites not confirmed when it is one of them. Call it before the declined
    // dialog's turn goes, so that no request of the same requester can slip
    // in between.
    void declined(const std::string& requester);
    // The user confirmed a dialog of requester, or chose a path in it: its
    // site's declines are forgotten, and the site is no longer held with the
    // sites not confirmed.
    void confirmed(const std::string& requester);

    // No person can see a dialog: from now on every request is refused its
    // turn at once (Entry::nobodyToAsk), whoever asks and whatever the person
    // chose before. Nothing of it counts as a decline: no site is held for
    // it. Call it before the first request.
    void setNobodyToAsk();

    // The person chose site (a Notice's) to be let through: its next request
    // that finds the screen free is given the turn whatever holds it back.
    // For the person's own choice on the desktop only: no request reaches it.
    void letThrough(const std::string& site);

    // The held sites that keep asking, as the main window lists them: those
    // waiting longest first, at most limit.
    std::vector<Notice> heldSites(std::size_t limit) const;

private:
    struct State;
    // The turn unless it is taken or site (when given, on behalf of
    // requester) is held back.
    Entry claim(const std::string* site, std::string_view requester);

    SteadyClock now_;
    std::shared_ptr<State> state_;
};

}  // namespace velk::server
