// ProgramTexts.h - the texts the four test programs print that transcripts
// check, shared by the simulated-bus and umockdev transcript tests.
#pragma once

namespace brelk::test {

inline constexpr char kBanner[] =
    "\nDrisk/Brelk Bulk Data Test Program V1.1 ,Linux\n"
    "test data correctness \n"
    "*** Load DLL: BrelkDLL.DLL \n";
inline constexpr char kOpenLine[] = "*** BrelkOpenDevice: 0# \n";
inline constexpr char kBreakLine[] = "*** BrelkCloseDevice by break: 0              \n";
inline constexpr char kPassedLine[] = "*** passed                                             \n";
inline constexpr char kDuoloopStep[] =
    "*** Step-1: test data correctness: 10000000 times, random length and data\n";
inline constexpr char kTrioreadStep[] = "*** Step-1: test data 10000000 times 512 data\n";
inline constexpr char kUpspeedStep[] = "*** BrelkReadData: 10000 times 4096 Byte ***\n";

// duoloop's first three cycles with the programs' unseeded random source.
inline constexpr char kCycle0[] = "Cnt=   0, Len=35, Data: 21H,00H,00H,00H,00H,00H...\r";
inline constexpr char kCycle1[] = "Cnt=   1, Len=388, Data: 21H,FFH,FFH,FFH,FFH,FFH...\r";
inline constexpr char kCycle2[] = "Cnt=   2, Len=371, Data: 21H,6CH,D6H,AEH,52H,90H...\r";

}  // namespace brelk::test
