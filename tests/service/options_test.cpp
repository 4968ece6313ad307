// The option boxes: SyncOptions sets them from the cells without writing back, a user's change is
// written once.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "device/commands.h"
#include "tests/service/service_fixture.h"

namespace qx14::svctest {
namespace {

// Drives the four option boxes through a fake panel and compares them with the cells of a
// simulated instrument. Cell values set on the instrument reach the boxes at a poll, while a box
// changed on the panel reaches its cell through a write command. That second path opens only after
// a complete poll has armed the options, so most tests attach and poll first. Clearing the
// recorded traffic before a step lets its commands be counted alone.
class OptionsTest : public ServiceTest {
 protected:
  std::array<bool, 4> Boxes() const { return panel.checked; }
  void SetCells(std::array<uint8_t, 4> v) {
    instrument.SetCell(cellAutoSave, v[0]);
    instrument.SetCell(cellCapacitanceU, v[1]);
    instrument.SetCell(cellMenuSwap, v[2]);
    instrument.SetCell(cellRework, v[3]);
  }
};

TEST_F(OptionsTest, SyncSetsEachBoxByItsOwnRuleAndNeverWritesBack) {
  struct Case {
    std::array<uint8_t, 4> cells;  // autosave, capacitance U, menu swap, rework
    std::array<bool, 4> boxes;     // C1..C4
  };
  // C2 and C4 are inverted and ticked only by 0, so 1, 0, 0, 0 ticks C1, C2 and C4. The last row
  // repeats the first, which makes C1 and C3 change back.
  const std::vector<Case> cases = {
      {{1, 0, 0, 0}, {true, true, false, true}},
      // 2: C1 wants exactly 1, C3 any value but 0.
      {{2, 2, 2, 2}, {false, false, true, false}},
      {{0, 1, 1, 1}, {false, false, true, false}},
      {{0xFF, 0, 0xFF, 0}, {false, true, true, true}},
      {{1, 0, 0, 0}, {true, true, false, true}},
  };
  Attach();
  session.PollOnce();  // armed from here on
  for (const Case& c : cases) {
    SetCells(c.cells);
    instrument.ClearTraffic();
    session.PollOnce();
    EXPECT_EQ(Boxes(), c.boxes) << int(c.cells[0]) << " " << int(c.cells[1]) << " " << int(c.cells[2]) << " "
                                << int(c.cells[3]);
    EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
    EXPECT_TRUE(session.OptionsArmed());
  }
  // The last row's values are still in the cells, so moving the boxes did not alter them.
  EXPECT_EQ(instrument.Cell(cellAutoSave), 1);
  EXPECT_EQ(instrument.Cell(cellMenuSwap), 0);
}

TEST_F(OptionsTest, UserChangeIsWrittenOnceAtOnce) {
  struct Case {
    Option box;
    bool ticked;
    uint16_t cell;
    uint8_t written;
  };
  // Each row reverses the state its box has at that point, starting from the states asserted
  // below. CapacitanceU is inverted: unticking it writes 1.
  const std::vector<Case> cases = {
      {Option::CapacitanceU, false, cellCapacitanceU, 1},
      {Option::CapacitanceU, true, cellCapacitanceU, 0},
      {Option::MenuSwap, true, cellMenuSwap, 1},
      {Option::MenuSwap, false, cellMenuSwap, 0},
  };
  SetCells({1, 0, 0, 0});
  Attach();
  session.PollOnce();
  ASSERT_TRUE(panel.OptionChecked(Option::CapacitanceU));
  ASSERT_FALSE(panel.OptionChecked(Option::MenuSwap));
  for (const Case& c : cases) {
    instrument.ClearTraffic();
    panel.SetOptionChecked(c.box, c.ticked);
    EXPECT_EQ(CountCellWrites(instrument, c.cell), 1);
    // The write is the only command, with no read before or after it.
    EXPECT_EQ(Commands(instrument).size(), 1u);
    EXPECT_EQ(instrument.Cell(c.cell), c.written);
  }
}

TEST_F(OptionsTest, ChangeBeforeTheFirstCompleteTickWritesNothing) {
  SetCells({1, 1, 0, 0});
  Attach();
  instrument.ClearTraffic();
  panel.SetOptionChecked(Option::CapacitanceU, true);
  EXPECT_TRUE(instrument.Traffic().empty());
  session.PollOnce();
  // The first tick takes the box from the cell, which still holds 1, so the early tick mark is
  // lost.
  EXPECT_FALSE(panel.OptionChecked(Option::CapacitanceU));
  EXPECT_TRUE(Commands(instrument, cmdWriteCell).empty());
  EXPECT_EQ(instrument.Cell(cellCapacitanceU), 1);
}

TEST_F(OptionsTest, RefusedWriteShowsTheUserChoiceUntilTheNextTick) {
  SetCells({1, 0, 0, 0});
  Attach();
  session.PollOnce();
  instrument.faults.platform_errors = 1;  // the write's report never gets out
  panel.SetOptionChecked(Option::MenuSwap, true);
  EXPECT_TRUE(panel.OptionChecked(Option::MenuSwap));
  EXPECT_EQ(instrument.Cell(cellMenuSwap), 0);
  // The cell still reads 0, so this sync unticks the box.
  session.PollOnce();
  EXPECT_FALSE(panel.OptionChecked(Option::MenuSwap));
}

TEST_F(OptionsTest, ChangeBetweenInstrumentsGoesToTheNewOne) {
  SetCells({1, 0, 0, 0});
  Attach();
  session.PollOnce();
  Unplug();
  sim::Instrument other;
  key = backend->Plug(&other);
  Settle();
  // No poll has run on the new instrument, so the arming gained with the first one must outlast
  // the unplugging.
  panel.SetOptionChecked(Option::CapacitanceU, false);
  EXPECT_EQ(CountCellWrites(other, cellCapacitanceU), 1);
  EXPECT_EQ(other.Cell(cellCapacitanceU), 1);
  EXPECT_EQ(CountCellWrites(instrument, cellCapacitanceU), 0);
  // The second instrument is local to this test and must be unplugged before it is destroyed.
  backend->Unplug(key);
  Settle();
}

}  // namespace
}  // namespace qx14::svctest
