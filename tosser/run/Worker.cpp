#include "tosser/run/Worker.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"
#include "platform/Path.h"
#include "platform/Clock.h"
#include "platform/NamedSem.h"
#include "platform/SystemNames.h"
#include "tosser/areactl/AreaControlReplies.h"
#include "tosser/base/Version.h"
#include "tosser/config/AreaLists.h"
#include "tosser/outbound/Archivers.h"
#include "tosser/outbound/BusyFlags.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/run/CommandLine.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/mailstore/DupeRing.h"
#include "tosser/toss/TossBatch.h"
#include "tosser/export/EchomailExport.h"
#include "tosser/base/FileBase.h"
#include "tosser/groupmail/GroupFilesPurge.h"
#include "tosser/groupmail/GroupmailExport.h"
#include "tosser/groupmail/GroupmailImport.h"
#include "tosser/toss/InboundToss.h"
#include "tosser/base/Log.h"
#include "tosser/export/NetmailExport.h"
#include "tosser/config/PausedList.h"
#include "tosser/export/Rescan.h"
#include "tosser/outbound/Routing.h"
#include "tosser/config/RunContext.h"
#include "tosser/run/RunStore.h"
#include "tosser/base/RunState.h"
#include "tosser/base/Status.h"
#include "tosser/tic/Tic.h"
#include "tosser/base/Utility.h"

namespace tosser::run {
using namespace tosser::exporting;
using namespace tosser::config;
using namespace tosser::outbound;
using namespace tosser::toss;
using namespace tosser::groupmail;

namespace {

constexpr const char* kScannerMutexName = "\\SEM32\\VantriVorex\\Scanner";
constexpr const char* kTossLogEventName = "\\SEM32\\VantriVorex\\TollMr";

constexpr uint32_t kVmsgWaitMs = 3600000;     // one hour
constexpr uint32_t kSecondCopyWaitMs = 1800000;  // half an hour

void ApplyPriority(PriorityLetter p) {
  struct Choice {
    plat::PriorityClass cls;
    int delta;
    const char* text;
  };
  static const Choice kChoices[] = {
      {plat::PriorityClass::IdleTime, 31, " ** Idle Priority ** "},
      {plat::PriorityClass::IdleTime, -31, " ** Low Priority ** "},
      {plat::PriorityClass::NoChange, 0, " ** Normal Priority ** "},
      {plat::PriorityClass::ForegroundServer, 0, " ** High Priority ** "},
      {plat::PriorityClass::Regular, -31, " ** Max Priority ** "},
  };
  const Choice& c = kChoices[static_cast<int>(p)];
  if (plat::SetProcessPriority(c.cls, c.delta) == 0) StatusShow(kStatusPacket, "%s", c.text);
}

// Waits for a running message base utility. True when it is not running (or
// has ended, or died holding its mutex); false after the hour has passed.
bool WaitForVmsg(uint32_t deadline) {
  plat::NamedMutex vmsg;
  if (vmsg.Open(plat::kVmsgRunMutex) != plat::kNoError) return true;
  StatusShow(kStatusTop, " ** Waiting For VMSG! **");
  plat::ApiRet rc = vmsg.Request(plat::MsLeft(plat::MsCount(), deadline));
  vmsg.Close();
  // "Owner died" means the utility ended without releasing: the mutex was
  // obtained, and the wait is over.
  if (rc == plat::kNoError || rc == plat::kSemOwnerDied) return true;
  StatusShow(kStatusPacket, " ** It's been an hour! Aborting **");
  return false;
}

// True while some other process holds the message base utility's mutex.
bool VmsgIsRunning() {
  plat::NamedMutex vmsg;
  if (vmsg.Open(plat::kVmsgRunMutex) != plat::kNoError) return false;
  plat::ApiRet rc = vmsg.Request(0);
  vmsg.Close();
  return !(rc == plat::kNoError || rc == plat::kSemOwnerDied);
}

// Takes "\SEM32\TOLLMR.RUN". The message base utility takes its own mutex
// first and then waits for ours, so once ours is held the tosser looks at
// the utility's again: when the utility started in between, the tosser
// steps back (letting the utility finish), waits for it and tries again.
// The two therefore never run at once and neither waits for ever.
bool AcquireRunMutex(WorkerRun& run) {
  const uint32_t vmsgDeadline = plat::MsCount() + kVmsgWaitMs;
  bool steppedBack = false;
  for (;;) {
    plat::ApiRet rc = run.runMutex.Create(plat::kTosserRunMutex, true);
    if (rc == plat::kDuplicateName) {
      if (!run.waitForRunning && !steppedBack) {
        StatusShow(kStatusTop, " ** Toll Moor is already running! **");
        return false;
      }
      rc = run.runMutex.Open(plat::kTosserRunMutex);
      if (rc == plat::kSemNotFound) continue;  // it ended meanwhile
      if (rc != plat::kNoError) return false;
      StatusShow(kStatusTop, " ** Waiting For Another Copy Of Toll Moor! **");
      rc = run.runMutex.Request(kSecondCopyWaitMs);
      if (rc == plat::kTimeout) {
        StatusShow(kStatusTop, " ** It's been half an hour! Aborting **");
        run.runMutex.Close();
        return false;
      }
      if (rc == plat::kTooManySemRequests) {
        StatusShow(kStatusTop, " ** Too Many Semaphores! Aborting **");
        run.runMutex.Close();
        return false;
      }
      // kSemOwnerDied: the other copy died holding it; it is ours now.
      if (rc != plat::kNoError && rc != plat::kSemOwnerDied) {
        run.runMutex.Close();
        return false;
      }
    } else if (rc != plat::kNoError) {
      LogWrite("Could not create the run mutex (%u)", static_cast<unsigned>(rc));
      return true;
    }
    run.runMutexHeld = true;
    if (!VmsgIsRunning()) return true;
    run.runMutex.Close();
    steppedBack = true;
    if (!WaitForVmsg(vmsgDeadline)) return false;
  }
}

// The one way out of a run; `postQuit`, when given, ends the windowed
// build's window loop.
void ExitPath(RunStore& store, bool (*postQuit)()) {
  TosserFileBaseDeinit();
  ExitCleanup(store);
  if (postQuit) postQuit();
}

void FileAreasLoadThread(AreaLists& lists, int& rc) {
  StatusShow(kStatusTop, " ** Loading File Areas ** ");
  rc = lists.FileAreasLoad();
}

void MessageAreasLoadThread(AreaLists& lists, const NodeLists& nodes, int& rc) {
  StatusShow(kStatusTop, " ** Loading Message Areas ** ");
  rc = lists.MessageAreasLoad(nodes);
}

void TossLogRequestThread(RunStore& store) {
  const WorkerRun& worker = store.worker;
  StatusShow(kStatusTop, " ** Looking For WelkaToss ** ");
  if (worker.noTossLogRequest) {
    store.run.exportTossLogOnly = false;
    return;
  }
  if (!FileHasData("VantriToss.Log")) {
    plat::NamedEvent ask;
    if (ask.Open(kTossLogEventName) == plat::kNoError) {
      // The BBS answers by writing the toss log and raising the post count
      // to three.
      uint32_t count = 0;
      if (ask.Query(&count) == plat::kNoError && count >= 3) ask.Reset();
      StatusShow(kStatusTop, " ** Asking Welka Plax/2 For the VantriToss.Log ** ");
      ask.Post();
      for (uint32_t sleeps = 0;; ++sleeps) {
        if (ask.Query(&count) != plat::kNoError) break;
        if (sleeps >= worker.tossLogPolls) break;
        if (count >= 3) {
          ask.Reset();
          break;
        }
        plat::SleepMs(worker.tossLogPollMs);
      }
      ask.Close();
    }
  }
  StatusShow(kStatusTop, " ** Checking for the VantriToss.Log ** ");
  TossLogRead(store.tossLog);
}

void RunPhases(const RunContext& ctx, uint32_t phaseBits, mailstore::DupeRings& dupes, const Archivers& archivers,
               OutboundPackets& packets) {
  // Case-blind look-ups answer from one listing of each folder for the run.
  const plat::FolderListingScope folderListings;
  const TosserConfig& cfg = ctx.cfg;
  TosserRun& run = ctx.run;
  const bool haveGroups = !cfg.groups.empty();
  const bool haveEchoes = !cfg.echoAreas.empty();
  const uint32_t p = phaseBits;
  if (p == 0) {
    tic::TicProcess(ctx);
    run.startTime = std::time(nullptr);
    InboundToss(ctx, dupes, archivers, packets);
    if (haveGroups) {
      GroupmailImport(ctx, archivers);
      GroupmailExport(ctx, packets);
    }
    NetmailExport(ctx, packets);
    if (haveEchoes) EchomailScan(ctx, packets, dupes);
    if (!cfg.priorToRoute.empty())
      ProgramRun(BbsDirectory(run), ProgramStyle{cfg.childProcess, cfg.useSystem}, cfg.priorToRoute);
    OutboundRoute(ctx, packets);
    GroupFilesPurge(ctx);
    return;
  }
  uint32_t phases = p;
  if (phases & kPhaseTic) tic::TicProcess(ctx);
  run.startTime = std::time(nullptr);
  if (phases & kPhaseToss) {
    if (!(phases & kPhaseNoEchoes) && haveEchoes) InboundToss(ctx, dupes, archivers, packets);
    if (!(phases & kPhaseNoGroups) && haveGroups) GroupmailImport(ctx, archivers);
  }
  if (phases & kPhaseExport) {
    if (!(phases & kPhaseNoEchoes) && haveEchoes) EchomailScan(ctx, packets, dupes);
    if (!(phases & kPhaseNoGroups) && haveGroups) GroupmailExport(ctx, packets);
    NetmailExport(ctx, packets);
    if (!cfg.priorToRoute.empty())
      ProgramRun(BbsDirectory(run), ProgramStyle{cfg.childProcess, cfg.useSystem}, cfg.priorToRoute);
    phases |= kPhaseRouting;
  }
  if (phases & kPhasePurge) GroupFilesPurge(ctx);
  if (phases & kPhaseUpdateReq) UpdateRequestsMake(ctx);
  if (phases & kPhaseRouting) OutboundRoute(ctx, packets);
}

void EndSteps(const RunContext& ctx, WorkerRun& worker, mailstore::DupeRings& dupes, OutboundPackets& packets) {
  TosserRun& run = ctx.run;
  dupes.End();
  if (!run.startDirectory.empty() && chdir(run.startDirectory.c_str()) != 0)
    LogWrite("Could not change back to %s", run.startDirectory.c_str());
  if (ctx.cfg.areaFileChanged) areactl::AreaFileRewrite(ctx, 0);
  areactl::AreaChangeMessagesSend(ctx, packets);
  PausedListSave(ctx.nodes);
  worker.runMutex.Release();

  const unsigned long runTime =
      static_cast<unsigned long>(std::max<std::time_t>(0, std::time(nullptr) - run.startTime));
  const unsigned long excluded = run.excludedSeconds.load();
  unsigned long rateBase = runTime > excluded ? (runTime - excluded) / 60 : 0;
  if (rateBase == 0) rateBase = 1;
  const unsigned long proc = run.proc, toss = run.toss, sent = run.sent;
  LogWrite("Proc=%lu (%lu/min), Toss=%lu (%lu/min), Sent=%lu (%lu/min)", proc, proc / rateBase, toss,
           toss / rateBase, sent, sent / rateBase);
  LogWrite("Runtime, %lu mins %lu secs", runTime / 60, runTime % 60);
  StatusShow(kStatusTop, "Runtime: %lu mins %lu secs", runTime / 60, runTime % 60);
}

}  // namespace

bool InitThreadsRun(RunStore& store) {
  AreaLists& lists = store.cfg.areaLists;
  int fileRc = 0, messageRc = 0;
  std::thread fileAreas(FileAreasLoadThread, std::ref(lists), std::ref(fileRc));
  std::thread messageAreas(MessageAreasLoadThread, std::ref(lists), std::cref(store.nodes), std::ref(messageRc));
  StatusShow(kStatusTop, " ** Initializing Dupe Areas ** ");
  StatusShow(kStatusTop, " ** Waiting for Initialization ** ");
  fileAreas.join();
  messageAreas.join();
  // A missing list is no list (1 and -1); one cut short by a failed read
  // is worse than none: its missing areas would be taken for unknown ones.
  // The toss log is read (and deleted) only for a run that goes on, so a
  // run that stops here leaves it to the next one.
  if (messageRc < 0 || fileRc == -2) return false;
  TossLogRequestThread(store);
  return true;
}

void ExitCleanup(RunStore& store) {
  WorkerRun& worker = store.worker;
  worker.runMutex.Release();
  plat::SleepMs(256);
  // Only a tosser that held the run mutex has marks of its own; a copy that
  // ended at once must leave the running tosser's marks alone.
  if (worker.runMutexHeld) BusyFlagsClear(store.Context());
  store.busyFlags.scannerMutex.Close();
  // Everything the run wrote goes to disk while the log can still say that
  // it could not.
  std::fflush(nullptr);
  if (!worker.startFolder) worker.startFolder.reset(open(".", O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (!worker.startFolder || syncfs(worker.startFolder.get()) != 0)
    LogWrite("Couldn't flush the run's files to disk (errno %d): they may not survive a crash", errno ? errno : EIO);
  LogClose(worker.runMutexHeld);
  worker.runMutex.Close();
  std::fflush(nullptr);
}

int WorkerMain(RunStore& store, bool (*postQuit)()) {
  const RunContext ctx = store.Context();
  TosserRun& run = store.run;
  WorkerRun& worker = store.worker;
  TosserFileBaseInit();
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) run.startDirectory = cwd;
  worker.startFolder.reset(open(".", O_RDONLY | O_CLOEXEC | O_DIRECTORY));

  const std::vector<std::string>& args = run.args;
  if (run.mode == RunMode::Vio) {
    std::printf("\n\033[2J\r%s %s\n%s  %s\n", std::string(kProductTitle).c_str(), std::string(kVersionShort).c_str(),
                __DATE__, __TIME__);
    if (args.size() <= 1) std::printf("  TOLLMR ? 2>TEMP   for a brief helpfile\n\n");
    std::fflush(stdout);
  }
  if (args.size() > 1 && (args[1].rfind('?', 0) == 0 || args[1] == "/?")) {
    UsageShow();
    ExitPath(store, postQuit);
    return 0;
  }

  // The toss gathers a batch of a few MB, writes it and frees it, every
  // second: freed memory is kept for the next batch instead of being handed
  // back to the system and faulted in again page by page.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  const int handles = plat::RaiseFileHandleLimit(512);
  LogVerbose(1, "Growing Max File Handles to %d\n", handles);
  // The run's archiver definitions, read once and handed to the stages
  // that unpack bundles.
  Archivers archivers;
  worker.archiversLoaded = archivers.Load(BbsDirectory(run));

  if (!WaitForVmsg(plat::MsCount() + kVmsgWaitMs)) {
    ExitPath(store, postQuit);
    return 0;
  }

  TosserConfig& cfg = store.cfg;  // the loader and the command letters write it
  cfg.options = kOptTinySeenBys | kOptRoutePoints;
  int rc;
  if (args.size() > 1) {
    std::string file, app;
    SplitControlArgument(args[1], &file, &app);
    rc = ControlFileRead(cfg, store.nodes, file.c_str(), app.empty() ? nullptr : app.c_str());
  } else {
    rc = ControlFileRead(cfg, store.nodes, nullptr, nullptr);
  }
  if (rc != 0) {
    ExitPath(store, postQuit);
    // A control or echo area file that could not be read whole is a failure
    // (a file that is not there stays the usage's plain end).
    return rc == -2 ? 3 : 0;
  }
  cfg.options &= ~(kOptPartialModeratedExport | kOptFullModeratedExport);

  const std::vector<std::string> letters(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
  const CommandLetters cl = ParseCommandLetters(letters);
  for (PriorityLetter p : cl.priorities) ApplyPriority(p);
  switch (cl.stop) {
    case CommandStop::None: break;
    case CommandStop::UnknownN:
      LogWrite("Unknown N option \"%c\"", cl.offending ? cl.offending : ' ');
      UsageShow();
      ExitPath(store, postQuit);
      return 0;
    case CommandStop::UnknownCommand:
      if (run.mode == RunMode::Vio) std::printf("\nUnknown command \"%c\"\n", cl.offending);
      UsageShow();
      ExitPath(store, postQuit);
      return 0;
    case CommandStop::Usage:
      UsageShow();
      ExitPath(store, postQuit);
      return 0;
    case CommandStop::RescanSyntax:
      if (run.mode == RunMode::Vio) {
        std::printf("\nInvalid Rescan command syntax.\n");
        std::fflush(stdout);
      } else {
        MessageBoxShow("Toll Moor", "Invalid Rescan Command Syntax");
      }
      ExitPath(store, postQuit);
      return 0;
    case CommandStop::BadNumber:
      // Refused, not run on the number's leading digits.
      LogWrite("Invalid rescan count \"%s\": a count is all digits, 0 to 2147483647; nothing is rescanned",
               SafeText(cl.badWord).c_str());
      if (run.mode == RunMode::Vio) {
        std::printf("\nInvalid rescan count \"%s\": a count is all digits, 0 to 2147483647.\n",
                    SafeText(cl.badWord).c_str());
        std::fflush(stdout);
      } else {
        MessageBoxShow("Toll Moor", "Invalid rescan count");
      }
      UsageShow();
      ExitPath(store, postQuit);
      return 2;
  }
  worker.phases = cl.phases;
  if (cl.allowPartialModerated) cfg.options |= kOptPartialModeratedExport;
  if (cl.allowFullModerated) cfg.options |= kOptFullModeratedExport;
  worker.noTossLogRequest = cl.noTossLogRequest;
  run.exportTossLogOnly = cl.exportTossLogOnly;
  worker.waitForRunning = cl.waitForRunning;

  if (!AcquireRunMutex(worker)) {
    ExitPath(store, postQuit);
    return 0;
  }
  // The BBS's scanner mutex exists only while a node runs; without it the
  // busy flags are set without asking it.
  (void)store.busyFlags.scannerMutex.Open(kScannerMutexName);
  if (!InitThreadsRun(store)) {
    // Nothing is tossed, imported or sent with a part of the areas: the
    // inbound mail and the BBS's new messages wait for a run that has them
    // all.
    LogWrite("An area list could not be read whole: nothing is tossed or sent this run");
    if (run.mode == RunMode::Vio) {
      std::printf("\nAn area list could not be read whole; see the log. Nothing was tossed or sent.\n");
      std::fflush(stdout);
    }
    ExitPath(store, postQuit);
    return 3;
  }
  // The run's dupe rings, handed to the toss and the export. Keys a run
  // that stopped early had only journaled go into their rings first.
  mailstore::DupeRings dupes;
  dupes.JournalReplay(ctx.cfg);
  // The run's outbound packets, handed to every stage that writes packets.
  OutboundPackets packets;
  // Writes a run killed in the middle of a toss batch left undone are
  // completed before anything else writes.
  store.toss.batchBlocked = !TossBatchRecover();

  if (cl.rescan) {
    run.startTime = std::time(nullptr);
    if (EchoArea* area = EchoAreaFind(ctx.cfg, cl.rescan->tag)) {
      LogWrite("Rescanning area \"%s\" because you made me. Remember that!", area->tag.c_str());
      AreaRescan(ctx, packets, area, cl.rescan->node, cl.rescan->count);
    }
  } else {
    RunPhases(ctx, worker.phases, dupes, archivers, packets);
  }
  EndSteps(ctx, worker, dupes, packets);
  ExitPath(store, postQuit);
  return 0;
}

}  // namespace tosser::run
