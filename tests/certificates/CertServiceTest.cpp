/*
 * Tests the in-memory certificate registry CertService on its own, and then against the per-test
 * user store that UserStoreTest provides. The tests cover exact-Id lookup, the order of Ids after
 * replacing updates and removals, updates that apply fully or not at all, the argument named in
 * each error, and handles that stay readable after removal. They also check reading DER from the
 * store by a record's thumbprint and concurrent reads while the registry is replaced. Record
 * derives every field from its id, so a reader can tell whether a record belongs to the name it
 * asked for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/certificates/CertService.h"
#include "agent/certificates/CertUtil.h"
#include "platform/Error.h"
#include "tests/support/StoreTestSupport.h"

namespace zentrika::test {
namespace {

using agent::CertificateKind;
using agent::CertificateWithPublicDto;
using agent::CertService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Derives CompanyId and CommonName from the id, so "A" gives "company-of-A" and "CN A". A record
// can then be checked against the Id it was looked up by. The thumbprint is empty unless one is
// given.
CertificateWithPublicDto Record(const std::string& id, const std::string& thumbprint = "") {
    CertificateWithPublicDto record;
    record.Id = id;
    record.CompanyId = "company-of-" + id;
    record.Thumbprint = thumbprint;
    record.CommonName = "CN " + id;
    record.Kind = CertificateKind::CompanyUser;
    return record;
}

// Builds one record per id in the given order, with no thumbprint, which is enough for tests that
// never touch the store.
std::vector<CertificateWithPublicDto> Records(std::initializer_list<const char*> ids) {
    std::vector<CertificateWithPublicDto> records;
    for (const char* id : ids) records.push_back(Record(id));
    return records;
}

// Expects the call to throw Error with this kind and argument name. If it returns normally,
// ADD_FAILURE records a failure and the test continues. An exception of any other type escapes the
// test.
template <class F>
void ExpectError(F&& call, ErrorKind kind, const std::string& argument) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.argumentName(), argument);
    }
}

TEST(CertServiceTest, LooksRecordsUpByTheirExactId) {
    CertService service;
    EXPECT_THAT(service.GetCertificateIds(), IsEmpty());
    service.UpdateCertificates(Records({"Cert-A", "cert-b"}));

    const auto record = service.GetCertificateInfo("Cert-A");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->CompanyId, "company-of-Cert-A");
    EXPECT_EQ(record->Kind, CertificateKind::CompanyUser);
    // A different case, a trailing space, an empty name, a blank name and an unknown name all
    // miss. Lookup neither trims nor folds case. GetCertificate answers nullopt for an unknown Id
    // rather than throwing.
    for (const char* miss : {"cert-a", "CERT-A", "Cert-A ", "", "   ", "unknown"}) {
        SCOPED_TRACE(miss);
        EXPECT_EQ(service.GetCertificateInfo(miss), nullptr);
        EXPECT_EQ(service.GetCertificate(miss), std::nullopt);
    }
}

TEST(CertServiceTest, KeepsTheOrderOfTheLastUpdateWithRemovedEntriesLeftOut) {
    CertService service;
    service.UpdateCertificates(Records({"C", "A", "B"}));
    EXPECT_THAT(service.GetCertificateIds(), ElementsAre("C", "A", "B"));
    service.RemoveCertificates(std::vector<std::string>{"A"});
    EXPECT_THAT(service.GetCertificateIds(), ElementsAre("C", "B"));

    // An update replaces the registry instead of merging into it. C is dropped, and the order
    // follows the new list.
    service.UpdateCertificates(Records({"B", "D"}));
    EXPECT_THAT(service.GetCertificateIds(), ElementsAre("B", "D"));
    EXPECT_EQ(service.GetCertificateInfo("C"), nullptr);

    // An empty sequence is accepted and empties the registry; only an absent one is an error.
    service.UpdateCertificates(std::vector<CertificateWithPublicDto>{});
    EXPECT_THAT(service.GetCertificateIds(), IsEmpty());
}

TEST(CertServiceTest, AFailedUpdateLeavesTheRegistryAsItWas) {
    CertService service;
    service.UpdateCertificates(Records({"A", "B"}));
    // The argument name shows what was wrong: "certificates" for the sequence itself, "key" for a
    // record's Id.
    const struct {
        const char* what;
        std::optional<std::vector<CertificateWithPublicDto>> records;
        ErrorKind kind;
        const char* argument;
    } cases[] = {
        {"absent sequence", std::nullopt, ErrorKind::MissingArgument, "certificates"},
        {"same Id twice", Records({"X", "Y", "X"}), ErrorKind::Argument, "key"},
        {"empty Id", Records({"X", ""}), ErrorKind::MissingArgument, "key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectError([&] { service.UpdateCertificates(c.records); }, c.kind, c.argument);
        // The registry is still A, B after each failure, so X is not applied even though it comes
        // before the duplicate or the empty Id.
        EXPECT_THAT(service.GetCertificateIds(), ElementsAre("A", "B"));
    }
    // Ids that differ only in case are different certificates.
    service.UpdateCertificates(Records({"x", "X"}));
    EXPECT_THAT(service.GetCertificateIds(), ElementsAre("x", "X"));
}

TEST(CertServiceTest, RemovesEachNamedRecordOnceAndIgnoresTheRest) {
    CertService service;
    service.UpdateCertificates(Records({"A", "B", "C"}));
    // C is removed once despite appearing twice. Blank, empty and unknown names are skipped. "a"
    // does not match "A". The result follows request order, so it holds C then A.
    const auto removed =
        service.RemoveCertificates(std::vector<std::string>{"C", "C", " ", "", "zz", "a", "A"});
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0]->Id, "C");
    EXPECT_EQ(removed[1]->Id, "A");
    EXPECT_THAT(service.GetCertificateIds(), ElementsAre("B"));

    // A list of only blank names gives an empty result without error; an absent list throws
    // MissingArgument naming "certificateIds".
    EXPECT_THAT(service.RemoveCertificates(std::vector<std::string>{"", "  "}), IsEmpty());
    ExpectError([&] { service.RemoveCertificates(std::nullopt); }, ErrorKind::MissingArgument,
                "certificateIds");
}

TEST(CertServiceTest, ARecordHandedOutOutlivesItsRemoval) {
    CertService service;
    service.UpdateCertificates(Records({"A", "B"}));
    // The handles are compared with nullptr and dereferenced. The test expects them to stay
    // readable after Remove, Clear and a new update have dropped their entries.
    const auto a = service.GetCertificateInfo("A");
    const auto b = service.GetCertificateInfo("B");
    service.RemoveCertificates(std::vector<std::string>{"A"});
    service.Clear();
    service.UpdateCertificates(Records({"C"}));
    EXPECT_EQ(a->CommonName, "CN A");
    EXPECT_EQ(b->CompanyId, "company-of-B");
    EXPECT_THAT(service.GetCertificateIds(), ElementsAre("C"));
}

using CertServiceStoreTest = UserStoreTest;

TEST_F(CertServiceStoreTest, GetCertificateReadsTheStoreByTheRecordsThumbprint) {
    auto uno = LoadCertificate(kCertUnoPem);
    agent::CertUtil::ImportCertificateWithKsp(uno, "uno",
                                              std::string(agent::kZentrikaKspProviderName));
    auto dos = LoadCertificate(kCertDosPem);
    agent::CertUtil::ImportCertificateWithKsp(dos, "dos",
                                              std::string(agent::kZentrikaKspProviderName));

    CertService service;
    // Uno's thumbprint is lowercase with spaces and still finds its entry. Dos carries another
    // certificate's PublicPart, yet its DER comes back, so the store is read by thumbprint alone.
    service.UpdateCertificates(std::vector<CertificateWithPublicDto>{
        Record("uno", "6f 56 dd 48 6e 53 57 86 b0 96 38 42 63 72 1f e3 5c fd 75 5c"),
        // The public part is not where the certificate comes from.
        [&] {
            auto record = Record("dos", kThumbprintDos);
            record.PublicPart = kCertTresPem;
            return record;
        }(),
        Record("gone", kThumbprintTres),
        Record("not-hex", "ZZ56DD486E535786B096384263721FE35CFD755C"),
        Record("no-thumbprint", ""),
    });

    EXPECT_EQ(service.GetCertificate("uno"), uno.Der());
    EXPECT_EQ(service.GetCertificate("dos"), dos.Der());
    // A thumbprint with no stored certificate, or one that is not hex, yields nullopt rather than
    // an error.
    EXPECT_EQ(service.GetCertificate("gone"), std::nullopt);
    EXPECT_EQ(service.GetCertificate("not-hex"), std::nullopt);
    // An empty thumbprint throws, and the error names "findValue" as the argument.
    ExpectError([&] { service.GetCertificate("no-thumbprint"); }, ErrorKind::MissingArgument,
                "findValue");

    // Removed from the store behind the agent's back: none.
    agent::CertUtil::RemoveCertificatesByThumbprints(std::vector<std::string>{kThumbprintUno});
    // After the store entry is removed outside CertService, the same Id reads nullopt. The store
    // is consulted on each call.
    EXPECT_EQ(service.GetCertificate("uno"), std::nullopt);
}

// The pipe thread reads while the UI thread replaces and shrinks the registry. Every record a
// reader gets must be whole and belong to the name it asked for.
TEST_F(CertServiceStoreTest, ReadersSeeWholeRecordsWhileTheRegistryIsReplaced) {
    auto uno = LoadCertificate(kCertUnoPem);
    agent::CertUtil::ImportCertificateWithKsp(uno, "k0",
                                              std::string(agent::kZentrikaKspProviderName));

    CertService service;
    // Four generations hold 8, 16, 24 and 32 records, all with Uno's thumbprint. Generation g has
    // an Alias of 64+g copies of 'a'+g; for example, generation 2 has 66 'c' characters.
    std::vector<std::vector<CertificateWithPublicDto>> generations;
    for (int g = 0; g < 4; ++g) {
        std::vector<CertificateWithPublicDto> records;
        for (int i = 0; i < 8 + g * 8; ++i) {
            auto record = Record("k" + std::to_string(i), kThumbprintUno);
            record.Alias = std::string(64 + g, static_cast<char>('a' + g));
            records.push_back(std::move(record));
        }
        generations.push_back(std::move(records));
    }

    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::atomic<long> hits{0};
    auto reader = [&](bool readStore) {
        for (int round = 0; !done.load(); ++round) {
            // Names k0 to k31 cover the largest generation, so against smaller or shrunk
            // generations some lookups miss, and misses are exercised too.
            const std::string name = "k" + std::to_string(round % 32);
            if (const auto record = service.GetCertificateInfo(name)) {
                ++hits;
                // The first Alias character identifies the generation, and the length must match
                // it: 'b' means 65. A record that mixes two generations, or has a torn string,
                // fails one of the checks. An empty Alias maps to '?', whose expected length
                // 64+63-97=30 never equals 0, so it also counts as a fault.
                const char expected = record->Alias.empty() ? '?' : record->Alias.front();
                if (record->Id != name || record->CommonName != "CN " + name ||
                    record->Alias.size() != static_cast<std::size_t>(64 + expected - 'a') ||
                    record->Alias.find_first_not_of(expected) != std::string::npos) {
                    ++faults;
                }
            }
            for (const auto& id : service.GetCertificateIds()) {
                if (id.empty() || id[0] != 'k') ++faults;
            }
            // Only the pipe-thread reader reads the store, on every 16th round. k0 always carries
            // Uno's thumbprint, so any DER must be Uno's; nullopt is allowed when k0 is absent.
            if (readStore && round % 16 == 0) {
                const auto der = service.GetCertificate("k0");
                if (der && *der != uno.Der()) ++faults;
            }
        }
    };
    std::thread pipeThread(reader, true);
    std::thread otherReader(reader, false);
    // The writer cycles the generations for 1000 rounds, removes k1, k5 and k9 every 3rd round,
    // and clears the registry every 7th round. Readers therefore meet full, shrunk and empty
    // registries.
    for (int i = 0; i < 1000; ++i) {
        service.UpdateCertificates(generations[i % generations.size()]);
        if (i % 3 == 0) service.RemoveCertificates(std::vector<std::string>{"k1", "k5", "k9"});
        if (i % 7 == 0) service.Clear();
    }
    done = true;
    pipeThread.join();
    otherReader.join();
    EXPECT_EQ(faults.load(), 0);
    // A nonzero hit count shows that readers really saw records, so zero faults is not vacuous.
    EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace zentrika::test
