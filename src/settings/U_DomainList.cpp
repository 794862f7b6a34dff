/*
 * Decides which web pages may use the local servers: Origin and Referer header values are reduced
 * to lower-case hosts and looked up in a list of trusted hosts, and unknown hosts can be put to a
 * confirmation handler. TDomainList keeps the entries as entered plus FOrigins, a derived host
 * list whose first item is always the plugin host name. Its public methods take FLock (shared to
 * read, exclusive to change) and then call a Locked helper, so the helpers never lock again.
 * TDomainListPlus adds a pending list under its own lock, so concurrent requests for one domain
 * share a single prompt, and it reads its two handlers as copies taken under a third lock.
 */
#include "settings/U_DomainList.h"

#include <chrono>
#include <thread>

#include "log/U_LogFile.h"
#include "settings/PluginHostName.h"

namespace {

// Removes the first occurrence of Pattern (lower case) in S, comparing ignoring ASCII case.
void RemoveFirstText(std::string& S, const std::string& Pattern)
{
    const std::string::size_type Pos = LowerCase(S).find(Pattern);
    if (Pos != std::string::npos)
        S.erase(Pos, Pattern.size());
}

// S is truncated just before the first C; an S without C stays whole.
void CutAtFirst(std::string& S, char C)
{
    const std::string::size_type Pos = S.find(C);
    if (Pos != std::string::npos)
        S.resize(Pos);
}

// Bytes below 0x20 and 0x7F count as control characters; bytes 0x80 and above, as found in UTF-8
// text, do not.
bool HasControlChar(const std::string& S)
{
    for (unsigned char C : S)
        if (C < 0x20 || C == 0x7F)
            return true;
    return false;
}

}  // namespace

std::string NormalizeOrigin(const std::string& Value, bool KeepPort)
{
    std::string S = Trim(Value);
    RemoveFirstText(S, "http://");
    RemoveFirstText(S, "https://");
    CutAtFirst(S, '/');
    if (!KeepPort)
        CutAtFirst(S, ':');
    return LowerCase(S);
}

// ---- TBaseDomainList ---------------------------------------------------------------------------

TBaseDomainList::TBaseDomainList()
{
    Delimiter = ';';
    QuoteChar = '"';
    StrictDelimiter = false;
    CaseSensitive = false;
    Duplicates = TDuplicates::dupIgnore;
}

// ---- TDomainList -------------------------------------------------------------------------------

TDomainList::TDomainList()
{
    // Seeds Origins with the plugin host name, so a new list already trusts it. No lock is taken
    // because the object is not yet shared.
    ResetOriginsLocked();
}

TDomainList::~TDomainList() = default;

int TDomainList::Count() const
{
    std::shared_lock Lock(FLock);
    return TBaseDomainList::Count();
}

std::string TDomainList::Get(int Index) const
{
    std::shared_lock Lock(FLock);
    return TBaseDomainList::Get(Index);
}

std::vector<std::string> TDomainList::Entries() const
{
    std::shared_lock Lock(FLock);
    // A copy made under the shared lock, so no caller holds a reference into the guarded entries.
    return FItems;
}

TBaseDomainList TDomainList::Origins() const
{
    std::shared_lock Lock(FLock);
    return FOrigins;
}

std::string TDomainList::DelimitedText() const
{
    std::shared_lock Lock(FLock);
    return TBaseDomainList::DelimitedText();
}

bool TDomainList::SetDelimitedText(const std::string& Text)
{
    std::unique_lock Lock(FLock);
    // The comparison is against the current delimited form, so reloading unchanged text returns
    // false and keeps Origins, including hosts appended by confirmations.
    if (TBaseDomainList::DelimitedText() == Text)
        return false;
    // Entries are cleared, parsed and turned into hosts under one exclusive hold, so no reader
    // sees new entries next to old hosts.
    Clear();
    TBaseDomainList::SetDelimitedText(Text);
    RebuildOriginsLocked();
    return true;
}

void TDomainList::ResetOrigins()
{
    std::unique_lock Lock(FLock);
    ResetOriginsLocked();
}

void TDomainList::RemoveBlankEntries()
{
    std::unique_lock Lock(FLock);
    RemoveBlankEntriesLocked();
}

void TDomainList::RebuildOrigins()
{
    std::unique_lock Lock(FLock);
    RebuildOriginsLocked();
}

bool TDomainList::IsListed(const std::string& Value) const
{
    std::shared_lock Lock(FLock);
    return IsListedLocked(Value);
}

bool TDomainList::IsTrusted(const std::string& Origin, const std::string& Referer)
{
    std::shared_lock Lock(FLock);
    // Both look-ups share one lock hold, so a concurrent change cannot judge the two headers
    // against different lists. Two empty headers pass here; TDomainListPlus rejects that case
    // before it calls this.
    return IsListedLocked(Origin) && IsListedLocked(Referer);
}

std::string TDomainList::AllowOriginValue(const std::string& Origin) const
{
    std::shared_lock Lock(FLock);
    if (Origin.empty() || FOrigins.Count() == 0)
        return "*";
    // The origin is echoed into a header line, so a value carrying line breaks or other
    // control characters is never reflected, whatever its host.
    if (!HasControlChar(Origin) && FOrigins.IndexOf(NormalizeOrigin(Origin, false)) >= 0)
        return Origin;
    // Anything else gets the literal "null", including a listed host that carries control
    // characters.
    return "null";
}

void TDomainList::AddTrustedDomain(const std::string& Domain)
{
    std::unique_lock Lock(FLock);
    // The entry and its host are appended under one exclusive hold without a rebuild, so readers
    // see both or neither.
    Add(Domain);
    FOrigins.Add(NormalizeOrigin(Domain, false));
}

bool TDomainList::IsListedLocked(const std::string& Value) const
{
    // An empty value stands for a missing header, so a request carrying only one of the two
    // headers is judged by that one.
    if (Value.empty())
        return true;
    return FOrigins.IndexOf(NormalizeOrigin(Value, false)) >= 0;
}

void TDomainList::ResetOriginsLocked()
{
    FOrigins.Clear();
    FOrigins.Add(PluginHostName);
}

void TDomainList::RemoveBlankEntriesLocked()
{
    // Walks backwards so that Delete does not shift the indices still to be visited.
    for (int I = TBaseDomainList::Count() - 1; I >= 0; --I)
        if (Trim(TBaseDomainList::Get(I)).empty())
            Delete(I);
}

void TDomainList::RebuildOriginsLocked()
{
    ResetOriginsLocked();
    RemoveBlankEntriesLocked();
    for (const std::string& Entry : FItems) {
        const std::string Host = Trim(NormalizeOrigin(Entry, false));
        if (!Host.empty())
            FOrigins.Add(Host);
    }
}

// ---- TDomainListPlus ---------------------------------------------------------------------------

TDomainListPlus::TDomainListPlus() = default;

TDomainListPlus::~TDomainListPlus() = default;

bool TDomainListPlus::IsTrusted(const std::string& Origin, const std::string& Referer)
{
    // With neither header there is no page to ask about. The base check would count such a request
    // as trusted, so it is refused first.
    if (Origin.empty() && Referer.empty())
        return false;
    if (TDomainList::IsTrusted(Origin, Referer))
        return true;
    // Without a confirmation handler, unknown domains are refused.
    if (!OnConfirmDomain())
        return false;

    const std::string& Page = Referer.empty() ? Origin : Referer;
    const std::string Domain = NormalizeOrigin(Page, true);
    // A header without a host (e.g. "http://" or ":443") names nothing that could be trusted;
    // adding it would put an empty host into Origins.
    if (NormalizeOrigin(Domain, false).empty())
        return false;

    // With Claim set, true means this thread has registered Domain as pending and must prompt.
    // False means another thread's prompt for Domain has closed.
    if (!WaitForPending(Domain, true))
        // Another thread asked about this domain meanwhile: its answer is in the list now.
        return TDomainList::IsTrusted(Origin, Referer);

    // A prompt that closed between the first test and the claim may have trusted the request
    // already; asking again would only repeat a question the user has just answered.
    if (TDomainList::IsTrusted(Origin, Referer)) {
        // The claim has to be released, otherwise later requests for this domain would poll
        // forever.
        RemovePending(Domain);
        return true;
    }

    // ConfirmPendingDomain releases the claim itself, also when a handler throws.
    const bool Result = ConfirmPendingDomain(Page, Domain);
    if (Result)
        HostLog(this, "Trusted domain ADDED: " + Domain, 2);
    else
        HostLog(this, "Trusted domain CANCELED: " + Domain, 1);
    return Result;
}

bool TDomainListPlus::ConfirmDomain(const std::string& Page, const std::string& Domain)
{
    // Registers Domain without waiting, so a domain already pending gets a second occurrence; each
    // RemovePending drops one occurrence.
    AddPending(Domain);
    return ConfirmPendingDomain(Page, Domain);
}

bool TDomainListPlus::ConfirmPendingDomain(const std::string& Page, const std::string& Domain)
{
    // The guard's destructor releases the claim on every exit: refusal, acceptance, or an
    // exception from either handler.
    struct TPendingGuard {
        TDomainListPlus& List;
        const std::string& Domain;
        ~TPendingGuard() { List.RemovePending(Domain); }
    } Guard{*this, Domain};

    // The handler is read again, so one cleared since IsTrusted looked counts as a refusal.
    const TOnConfirmDomain Confirm = OnConfirmDomain();
    if (!Confirm || !Confirm(Page, Domain))
        return false;
    // The domain is added before OnNewDomain fires, so that handler already sees it in the list.
    AddTrustedDomain(Domain);
    if (const TOnNewDomain NewDomain = OnNewDomain())
        NewDomain();
    return true;
}

bool TDomainListPlus::WaitForPending(const std::string& Domain, bool Claim)
{
    // First is true only on the first look. A later look that finds Domain gone returns false,
    // which tells the caller that another thread answered.
    for (bool First = true;; First = false) {
        {
            std::lock_guard Lock(FPendingLock);
            // The test and the claim share one hold of FPendingLock, so two threads cannot both
            // claim the same domain.
            if (FPending.IndexOf(Domain) < 0) {
                if (First && Claim)
                    FPending.Add(Domain);
                return First;
            }
        }
        // The thread sleeps outside the lock so the prompting thread can remove Domain in the
        // meantime.
        std::this_thread::sleep_for(std::chrono::milliseconds(PendingPollMs));
    }
}

void TDomainListPlus::AddPending(const std::string& Domain)
{
    std::lock_guard Lock(FPendingLock);
    FPending.Add(Domain);
}

void TDomainListPlus::RemovePending(const std::string& Domain)
{
    std::lock_guard Lock(FPendingLock);
    // Only one occurrence is removed, matching one AddPending or one claim.
    const int Index = FPending.IndexOf(Domain);
    if (Index >= 0)
        FPending.Delete(Index);
}

int TDomainListPlus::PendingIndexOf(const std::string& Domain) const
{
    std::lock_guard Lock(FPendingLock);
    return FPending.IndexOf(Domain);
}

TBaseDomainList TDomainListPlus::Pending() const
{
    std::lock_guard Lock(FPendingLock);
    return FPending;
}

void TDomainListPlus::SetOnConfirmDomain(TOnConfirmDomain Handler)
{
    std::lock_guard Lock(FEventLock);
    FOnConfirmDomain = std::move(Handler);
}

TOnConfirmDomain TDomainListPlus::OnConfirmDomain() const
{
    std::lock_guard Lock(FEventLock);
    // The copy lets callers invoke the handler after the lock is released, while other threads may
    // rebind it.
    return FOnConfirmDomain;
}

void TDomainListPlus::SetOnNewDomain(TOnNewDomain Handler)
{
    std::lock_guard Lock(FEventLock);
    FOnNewDomain = std::move(Handler);
}

TOnNewDomain TDomainListPlus::OnNewDomain() const
{
    std::lock_guard Lock(FEventLock);
    return FOnNewDomain;
}
