// Every message's display form carries the peer's own texts escaped, so a log or console line
// that prints a message can be neither split nor forged by the peer.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "protocol/messages.h"

using namespace tracker;

namespace {

TEST(MessageText, PeerSuppliedTextsAreEscapedInEveryDisplayForm) {
  const Peer p(Endpoint::fromDotted("127.0.0.5", 6000), Endpoint::fromDotted("10.1.1.5", 6001),
               Endpoint::fromDotted("127.0.0.5", 6002));
  const std::string evil = "id\r\n1700000000000|SEVERE|forged\x1b[2J";
  const std::string shown = "id\\x0D\\x0A1700000000000|SEVERE|forged\\x1B[2J";
  std::vector<std::unique_ptr<Msg>> msgs;
  msgs.push_back(std::make_unique<HeartBeatMsg>(p, evil));
  msgs.push_back(std::make_unique<JoinMsg>(p, evil, std::vector<FileId>(1)));
  msgs.push_back(std::make_unique<LeaveMsg>(p, evil));
  msgs.push_back(std::make_unique<QueryMsg>(p, FileId(), evil));
  msgs.push_back(std::make_unique<ResponseMsg>(p, FileId(), std::vector<Peer>{p}, 9, evil, "enc", 2));
  msgs.push_back(std::make_unique<StatMsg>(p, evil, 5, 1, evil));
  msgs.push_back(std::make_unique<UpdateIPGeoLocMsg>(p, evil, evil, evil, 1.f, 2.f));
  for (const auto& m : msgs) {
    // Through the wire and back, as the tracker sees it.
    const auto bytes = m->encode();
    // A response travels to peers; everything else to the tracker.
    const bool toPeer = dynamic_cast<const ResponseMsg*>(m.get()) != nullptr;
    std::unique_ptr<Msg> decoded = toPeer ? Msg::parsePeerSideMsg(bytes.data()) : Msg::parseMsg(bytes.data());
    ASSERT_TRUE(decoded) << m->toString();
    for (const Msg* shownMsg : {m.get(), decoded.get()}) {
      const std::string text = shownMsg->toString();
      EXPECT_EQ(text.find_first_of(std::string("\r\n\x1b", 3)), std::string::npos) << text;
      EXPECT_NE(text.find(shown), std::string::npos) << text;
    }
  }
  // The count of the statistics text is its real length, not the escaped one.
  EXPECT_NE(StatMsg(p, "x", 1, 1, "a\nb").toString().find(";strlen=3;"), std::string::npos);
}

}  // namespace
