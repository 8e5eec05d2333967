// The player property list as the store knows it: the property indexes,
// which of them accounts keep, and the status bits the store touches. The
// values' encodings belong to the player object (GetProperty).
#ifndef ACCOUNTSTORE_PROPERTYLIST_H
#define ACCOUNTSTORE_PROPERTYLIST_H

enum PropertyIndex : int {
  PROP_NICKNAME = 0,
  PROP_MAXPOWER = 1,
  PROP_POWER = 2,
  PROP_RUBINS = 3,
  PROP_DARTS = 4,
  PROP_BOMBS = 5,
  PROP_GLOVEPOWER = 6,
  PROP_BOMBPOWER = 7,
  PROP_SWORD = 8,
  PROP_SHIELD = 9,
  PROP_SHOOTGIF = 10,
  PROP_HEADGIF = 11,
  PROP_CURCHAT = 12,
  PROP_COLORS = 13,
  PROP_ID = 14,
  PROP_X = 15,
  PROP_Y = 16,
  PROP_SPRITE = 17,
  PROP_STATUS = 18,
  PROP_CARRYSPRITE = 19,
  PROP_LEVELNAME = 20,
  PROP_HORSEGIF = 21,
  PROP_HORSEBUSHES = 22,
  PROP_EFFECTCOLOR = 23,
  PROP_CARRYNPC = 24,
  PROP_APCOUNTER = 25,
  PROP_MAGICPOINTS = 26,
  PROP_KILLS = 27,
  PROP_DEATHS = 28,
  PROP_ONLINESECS = 29,
  PROP_LASTIP = 30,
  PROP_UDPPORT = 31,
  PROP_ALIGNMENT = 32,
  PROPERTY_COUNT = 33
};

// Accounts keep every property but those that last one session.
constexpr bool AccountKeeps(int index) {
  switch (index) {
    case PROP_CURCHAT:
    case PROP_ID:
    case PROP_SPRITE:
    case PROP_CARRYSPRITE:
    case PROP_CARRYNPC:
    case PROP_UDPPORT:
      return false;
    default:
      return index >= 0 && index < PROPERTY_COUNT;
  }
}

// Status bits: while STATUS_KEEPS_POWER is set a list does not lower a
// power above zero; a warp to the start sets STATUS_WARPED; accounts keep
// only STATUS_SAVED_BITS.
const int STATUS_WARPED = 0x10;
const int STATUS_KEEPS_POWER = 0x20;
const int STATUS_SAVED_BITS = 0x04 | STATUS_WARPED | 0x40;

#endif
