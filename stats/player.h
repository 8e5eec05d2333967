// Helpers of the player vocabulary: chests and image and text names.
#ifndef STATS_PLAYER_H
#define STATS_PLAYER_H

#include <string>
#include <string_view>

#include "accountstore/propertylist.h"
#include "jstrings/jstrings.h"

class TServerPlayer;

class TServerChest {
 public:
  TServerChest() : x(0), y(0), itemindex(0), signindex(0) {}

  // A packed 0, then x, y, itemindex and signindex, each one packed byte.
  JString GetClosed();
  // A packed 1, then x and y.
  JString GetOpened();

  int x;
  int y;
  int itemindex;
  int signindex;
};

// The last path component, lower-cased, cut before its first ".".
JString RemoveExtension(JString gifname);
// The number after leading in the image name ('Sword3.GIF', "sword" -> 3);
// -1 when the name does not start with leading or has nothing after it.
int getGifNumber(JString gifname, const JString& leading);
// Carriage returns become spaces; each line feed drops the spaces before
// it and becomes the byte 0xBA.
JString RemoveLineEnds(JString str);

namespace accountstore::internal {

// Where two players differ in what a property list carries, field by field
// and exactly (both values named); empty when they agree. It walks the
// property codec's table, so no property escapes it.
std::string PropertyDifferences(const TServerPlayer& a, const TServerPlayer& b);

// The numbers of a player, by property index: every one-byte, three-byte
// and half-unit property, power and the sword and shield powers (the
// texts are 0). A plain value, so that threads that may not touch the
// string type can decode a property list into it.
struct PlayerNumbers {
  double value[PROPERTY_COUNT] = {};
};
PlayerNumbers NumbersOf(const TServerPlayer& player);
// What SetProperties makes of the numbers of a player that has *numbers,
// from list alone: the same walk, the texts skipped rather than built.
void SetNumbers(std::string_view list, PlayerNumbers* numbers);

}  // namespace accountstore::internal

#endif
