/*
 * Checks the table through what its callers can see: which fact stays when an inode comes twice,
 * and the order in which facts are read. Each fact carries a port that marks where it came from,
 * and portsOf() lists inode and port pairs for comparison. The cases cover single additions,
 * merging, joining and a large table filled in descending order.
 */
#include "platform/linux/sockets/socket_facts.h"

#include <gtest/gtest.h>

#include <map>

namespace parentry {
namespace {

SocketFact onPort(uint16_t port) {
  SocketFact fact;
  fact.localPort = port;
  return fact;
}

/// Inode and port of every fact, in the table's order.
std::vector<std::pair<uint64_t, uint16_t>> portsOf(const SocketFacts& facts) {
  std::vector<std::pair<uint64_t, uint16_t>> ports;
  // The walk starts with begin(), which settles the table, so facts added out of order are listed
  // sorted.
  for (const auto& [inode, fact] : facts) ports.emplace_back(inode, fact.localPort);
  return ports;
}

using Ports = std::vector<std::pair<uint64_t, uint16_t>>;

TEST(SocketFactsTest, TheLastFactAddedForAnInodeStaysAndEveryReadSeesThemSorted) {
  SocketFacts facts;
  facts.insert_or_assign(9, onPort(1));
  facts.insert_or_assign(3, onPort(2));
  facts.insert_or_assign(9, onPort(3));
  // Three were added, two of them for inode 9: size() settles first and counts 2.
  EXPECT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts.find(9)->second.localPort, 3);
  EXPECT_FALSE(facts.contains(4));
  facts.insert_or_assign(4, onPort(4));  // added after a read
  facts.emplace(3, onPort(5));           // held already: stays as it was
  // Adding 4 behind 9 left the table unsettled; the lookup in emplace() sorts it before finding 3.
  facts[7].localPort = 6;
  // 7 was made by operator[], while 4 is found and changed in place, so its port goes from 4 to 7.
  facts[4].localPort = 7;
  EXPECT_EQ(portsOf(facts), (Ports{{3, 2}, {4, 7}, {7, 6}, {9, 3}}));
  EXPECT_EQ(portsOf(SocketFacts{{5, onPort(1)}, {2, onPort(2)}, {5, onPort(3)}}),
            (Ports{{2, 2}, {5, 1}}))
      << "of two given for one inode, the first, as a map's";
}

TEST(SocketFactsTest, MergeMovesWhatItLacksAndLeavesTheRest) {
  SocketFacts into{{1, onPort(1)}, {5, onPort(5)}};
  SocketFacts other{{5, onPort(50)}, {7, onPort(70)}, {0, onPort(0)}};
  into.merge(other);
  EXPECT_EQ(portsOf(into), (Ports{{0, 0}, {1, 1}, {5, 5}, {7, 70}}));
  // Only inode 5 was in both: `into` keeps its port 5, and `other` is left with its own fact, port
  // 50.
  EXPECT_EQ(portsOf(other), (Ports{{5, 50}}));
  SocketFacts some;
  some.insert(into.begin(), into.end());
  EXPECT_EQ(portsOf(some), portsOf(into));
  // The iterators give pairs that a std::map can be built from directly.
  EXPECT_EQ((std::map<uint64_t, SocketFact>(into.begin(), into.end()).size()), 4u);
}

TEST(SocketFactsTest, JoinedPartsKeepEachInodeOnceAsTheLastPartThatHoldsItSays) {
  SocketFacts first{{1, onPort(1)}, {5, onPort(5)}, {9, onPort(9)}};
  SocketFacts none;
  SocketFacts second;  // unsorted, with an inode twice: the later fact stays
  second.insert_or_assign(7, onPort(70));
  second.insert_or_assign(5, onPort(50));
  second.insert_or_assign(7, onPort(71));
  SocketFacts third{{9, onPort(90)}, {2, onPort(20)}};
  std::vector<SocketFacts*> parts = {&first, &none, &second, &third};
  SocketFacts all = SocketFacts::joined(parts);
  // 5 is in the first and second parts and reads 50; 9 is in the first and third and reads 90.
  EXPECT_EQ(portsOf(all), (Ports{{1, 1}, {2, 20}, {5, 50}, {7, 71}, {9, 90}}));
  for (SocketFacts* part : parts) EXPECT_TRUE(part->empty());
  // One part that holds anything is the table itself; none, an empty table.
  SocketFacts only{{3, onPort(3)}};
  std::vector<SocketFacts*> one = {&none, &only};
  EXPECT_EQ(portsOf(SocketFacts::joined(one)), (Ports{{3, 3}}));
  // The join above emptied `only`, so the same parts now hold nothing.
  EXPECT_TRUE(SocketFacts::joined(one).empty());
  // Merged into an empty table, a table moves over whole.
  SocketFacts into, from{{4, onPort(4)}, {2, onPort(2)}};
  into.merge(from);
  EXPECT_EQ(portsOf(into), (Ports{{2, 2}, {4, 4}}));
  EXPECT_TRUE(from.empty());
}

TEST(SocketFactsTest, AHundredThousandTakeOneAllocationAndFindEach) {
  SocketFacts facts;
  // Descending, so each addition after the first breaks the order and the whole table is left for
  // settle() to sort.
  for (uint64_t inode = 100'000; inode > 0; --inode) {
    facts.insert_or_assign(inode, onPort(static_cast<uint16_t>(inode)));
  }
  facts.settle();
  EXPECT_EQ(facts.size(), 100'000u);
  for (uint64_t inode : {1u, 65'536u, 100'000u}) {
    // The port has 16 bits, so the inode wraps on both sides: 65,536 gives 0 and 100,000 gives
    // 34,464.
    EXPECT_EQ(facts.find(inode)->second.localPort, static_cast<uint16_t>(inode));
  }
  // One past the largest inode: the search runs to the end of the array.
  EXPECT_EQ(facts.find(100'001), facts.end());
}

}  // namespace
}  // namespace parentry
