/*
 * Caches each store file's verdict by path in one process-wide table guarded by a mutex. verdict
 * returns a kept verdict whose fingerprint still matches; otherwise it marks the entry as being
 * judged, runs the judge outside the lock, and lets a Judging guard store or drop the result and
 * wake the waiters. Readers of a path being judged wait on one condition variable shared by all
 * paths. keepOnly prunes entries whose paths are gone but spares those being judged, and
 * judgements and waiting are counters read under the same mutex.
 */
#include "platform/certstore/StoreFileVerdicts.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace velk::platform {

namespace {

struct Entry {
    StoreFileFingerprint::Digest fingerprint{};
    // True while one caller runs the judge for this path; other readers of the path wait rather
    // than judge it too.
    bool judging = false;
    std::optional<StoreFileVerdict> verdict;  // set once judged
};

struct Verdicts {
    std::mutex mutex;
    std::condition_variable judged;
    std::map<std::string, Entry> entries;
    std::uint64_t judgements = 0;
    int waiting = 0;
};

// Never destroyed: a worker may still read the store while the process ends.
Verdicts& verdicts() {
    static Verdicts* const all = new Verdicts;
    return *all;
}

// Ends the judging of one file, also when its judge threw: keeps the verdict,
// or forgets the file, and wakes those that wait for it.
class Judging {
public:
    Judging(Verdicts& all, std::string path) : all_(all), path_(std::move(path)) {}
    Judging(const Judging&) = delete;
    Judging& operator=(const Judging&) = delete;

    // Runs on return and when the judge throws. With no verdict made, the entry is erased so the
    // next reader judges afresh. notify_all wakes waiters of every path, and each rechecks its own
    // entry.
    ~Judging() {
        {
            std::lock_guard lock(all_.mutex);
            const auto found = all_.entries.find(path_);
            if (found != all_.entries.end()) {
                if (made_) {
                    found->second.judging = false;
                    found->second.verdict = std::move(made_);
                } else {
                    all_.entries.erase(found);
                }
            }
        }
        all_.judged.notify_all();
    }

    void keep(StoreFileVerdict verdict) { made_.emplace(std::move(verdict)); }

private:
    Verdicts& all_;
    std::string path_;
    std::optional<StoreFileVerdict> made_;
};

}  // namespace

StoreFileVerdict StoreFileVerdicts::verdict(const std::string& path,
                                            const StoreFileFingerprint::Digest& fingerprint,
                                            const Judge& judge) {
    Verdicts& all = verdicts();
    {
        std::unique_lock lock(all.mutex);
        for (;;) {
            // operator[] creates an empty entry for a path not seen before; having no verdict, it
            // falls through to be judged.
            Entry& entry = all.entries[path];
            if (entry.judging) {
                // Looked up again once woken: the entry may be gone by then.
                ++all.waiting;
                all.judged.wait(lock);
                --all.waiting;
                continue;
            }
            if (entry.verdict && entry.fingerprint == fingerprint) {
                return *entry.verdict;
            }
            entry.fingerprint = fingerprint;
            entry.verdict.reset();
            entry.judging = true;
            ++all.judgements;
            break;
        }
    }
    Judging judging(all, path);
    // Judged without the lock so that other paths can be read meanwhile. When the judge gives up,
    // an empty verdict is returned and the guard erases the entry.
    std::optional<StoreFileVerdict> made = judge();
    if (!made) {
        return {};
    }
    judging.keep(*made);
    return std::move(*made);
}

void StoreFileVerdicts::keepOnly(const std::vector<std::string>& paths) {
    const std::set<std::string> present(paths.begin(), paths.end());
    Verdicts& all = verdicts();
    std::lock_guard lock(all.mutex);
    for (auto it = all.entries.begin(); it != all.entries.end();) {
        // Entries being judged are kept so their guard can still store the verdict it makes.
        if (!it->second.judging && present.count(it->first) == 0) {
            it = all.entries.erase(it);
        } else {
            ++it;
        }
    }
}

std::uint64_t StoreFileVerdicts::judgements() {
    Verdicts& all = verdicts();
    std::lock_guard lock(all.mutex);
    return all.judgements;
}

int StoreFileVerdicts::waiting() {
    Verdicts& all = verdicts();
    std::lock_guard lock(all.mutex);
    return all.waiting;
}

}  // namespace velk::platform
