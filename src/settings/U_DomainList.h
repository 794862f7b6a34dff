#pragma once
// Trusted domain lists: which web pages may use the local servers, judged by the Origin and
// Referer headers of a request, and the confirmation flow that asks about a new domain.
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/StringList.h"
#include "platform/Threads.h"

// The host part of an origin or referer: blanks and control characters around it removed, the
// first "http://" and then the first "https://" dropped (ASCII case ignored), everything from
// the first "/" cut off, unless KeepPort also everything from the first ":", and the letters
// A-Z turned into lower case. Text that is not an address goes through the same steps.
std::string NormalizeOrigin(const std::string& Value, bool KeepPort);

// A string list with ";" as delimiter and '"' as quote character (non-strict splitting),
// unsorted, duplicates kept, look-ups ignoring ASCII letter case.
class TBaseDomainList : public TStringList {
public:
    TBaseDomainList();
};

// The trusted domains as entered, and Origins, the same entries reduced to lower-case host
// names with the plugin host name always first.
//
// Connection threads judge requests while the settings page or a confirmation changes the
// list, so the entries and Origins are guarded by one reader-writer lock and reach callers only
// as copies. The string-list base is therefore not part of the public interface.
class TDomainList : protected TBaseDomainList {
public:
    TDomainList();
    ~TDomainList() override;
    TDomainList(const TDomainList&) = delete;
    TDomainList& operator=(const TDomainList&) = delete;

    using TObject::ClassName;

    // The entries as entered.
    int Count() const;
    std::string Get(int Index) const;
    std::vector<std::string> Entries() const;
    // A copy of the normalised hosts: the plugin host name, then one host per non-blank entry.
    TBaseDomainList Origins() const;

    // The entries in their delimited form (";" between entries, quoted where needed).
    std::string DelimitedText() const;
    // Replaces every entry from a delimited text and rebuilds Origins. A text equal (byte for
    // byte) to the current delimited text leaves the list untouched; the result tells whether
    // the list was replaced.
    bool SetDelimitedText(const std::string& Text);

    // Origins := the plugin host name alone.
    void ResetOrigins();
    // Drops every entry that is empty apart from blanks and control characters.
    void RemoveBlankEntries();
    // ResetOrigins, RemoveBlankEntries, then one normalised host per entry.
    void RebuildOrigins();

    // True for an empty Value, otherwise when Origins holds its host (port ignored).
    bool IsListed(const std::string& Value) const;
    // Both headers, when present, name listed hosts.
    virtual bool IsTrusted(const std::string& Origin, const std::string& Referer);
    // The value of the Access-Control-Allow-Origin header for Origin: "*" without an origin,
    // the origin as received when its host is listed, otherwise "null".
    std::string AllowOriginValue(const std::string& Origin) const;

protected:
    // Appends Domain to the entries and its host to Origins in one step (no rebuild).
    void AddTrustedDomain(const std::string& Domain);

private:
    bool IsListedLocked(const std::string& Value) const;
    void ResetOriginsLocked();
    void RemoveBlankEntriesLocked();
    void RebuildOriginsLocked();

    mutable std::shared_mutex FLock;  // guards the entries and FOrigins
    TBaseDomainList FOrigins;
};

// Asked whether the domain ADomain (host with port, lower case), met on the page APage, may be
// trusted; true adds it.
using TOnConfirmDomain = std::function<bool(const std::string& APage, const std::string& ADomain)>;
// Fired after a domain was added by a confirmation.
using TOnNewDomain = std::function<void()>;

// A domain list that asks about unknown domains through OnConfirmDomain. Requests for a domain
// whose confirmation is open wait for that one answer; requests for other domains go on.
class TDomainListPlus : public TDomainList {
public:
    // Interval at which a request looks again whether another thread's prompt has closed.
    static constexpr int PendingPollMs = 100;

    TDomainListPlus();
    ~TDomainListPlus() override;

    // A request without either header is not trusted. An unlisted request asks (at most one
    // prompt per domain at a time) about the domain of its referer, or of its origin when
    // there is no referer; an exception of the event propagates.
    bool IsTrusted(const std::string& Origin, const std::string& Referer) override;

    // Registers Domain as pending, asks OnConfirmDomain, adds Domain on yes (then fires
    // OnNewDomain) and removes Domain from the pending list again, also on an exception.
    bool ConfirmDomain(const std::string& Page, const std::string& Domain);
    // Waits in PendingPollMs steps while Domain is pending. True when it was not pending at
    // the first look. With Claim set, that first look also registers Domain as pending, in the
    // same hold of PendingLock; the caller then owes a RemovePending.
    bool WaitForPending(const std::string& Domain, bool Claim = false);
    void AddPending(const std::string& Domain);
    // Removes one occurrence of Domain from the pending list, if any.
    void RemovePending(const std::string& Domain);
    int PendingIndexOf(const std::string& Domain) const;
    // A copy of the domains whose confirmation is open.
    TBaseDomainList Pending() const;

    // The events may be bound and cleared while requests are served; calls use a copy.
    void SetOnConfirmDomain(TOnConfirmDomain Handler);
    TOnConfirmDomain OnConfirmDomain() const;
    void SetOnNewDomain(TOnNewDomain Handler);
    TOnNewDomain OnNewDomain() const;

private:
    // ConfirmDomain for a Domain that the caller has already registered as pending.
    bool ConfirmPendingDomain(const std::string& Page, const std::string& Domain);

    TBaseDomainList FPending;
    mutable TCriticalSection FPendingLock;  // guards FPending only
    mutable std::mutex FEventLock;          // guards the two handlers
    TOnConfirmDomain FOnConfirmDomain;
    TOnNewDomain FOnNewDomain;
};
