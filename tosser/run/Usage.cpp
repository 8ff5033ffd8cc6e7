// The usage and control-file help text, as the sysops know it.
#include <cstdio>

#include "tosser/run/Worker.h"

namespace tosser::run {

// Called when the first argument starts with '?' or is "/?", and when the command letters stop
// with Usage, UnknownN, UnknownCommand or BadNumber; in each case the caller then takes the exit
// path. The text has three parts in order: the command line and its commands, the control-file
// keywords, and a sample APPLICATION block.
void UsageShow() {
  // The command-line form, the defaults of the control file and the appid, and the one-letter
  // commands.
  std::fputs(
      "\nUsage:  TOLLMR [configfile[(appid)]] [command] [command] [...]\n\n[configfile] defaults to TOLLMR.CTL and must be included\nif passing a [command]\n\n(appid) defaults to none and is a text string in parentheses\n\nValid [command]s:\n E (xport only)\n I (mport only)\n C (leanup only)\n A (ll of the above) (default)\n M (ake Update Requests)\n P (artially moderated group export okay)\n F (ully moderated group export okay)\n",
      stdout);
  // The two-letter commands, the inbound path command and three sample command lines, the last
  // naming an appid.
  std::fputs(
      " NE (no echoes)\n NG (no groups)\n RO (do routing -- implied by E and A)\n LP (low priority)\n IP (idle priority)\n NP (normal priority)\n HP (high priority)\n MP (max priority)\n Ipath (path=inbound path)\n ? (print this help)\n\n   Examples:\n\nTOLLMR ALTCFG.CTL E F IP\nTOLLMR TOLLMR.CTL NE E\n\nTOLLMR TOLLMR.CTL(NETMAIL) NE NG E\n",
      stdout);
  // The start of the keyword list: the APPLICATION and ENDAPP bracket and the folder keywords.
  std::fputs(
      "\nConfiguration file keywords/data:\nAPPLICATION <appid>\nENDAPP\nAREAFILE  <drive:/directory/filename>\nGROUPOUT  <drive:/directory>\nGROUPIN   <drive:/directory>\nGROUPHOLD <drive:/directory>\nINBOUND   <drive:/directory>\nOUTBOUND  <drive:/directory>\nMSGDIR    <drive:/directory>\nMESSAGES  <drive:/directory for *.MSGs (if req'd by TONAME entry)\n",
      stdout);
  // The log, address, archiver, netmail area, pack size and ROUTE keywords.
  std::fputs(
      "LOGFILE   <drive:/directory/filename>\nADDRESS   <FTN address(es)>\nARCHIVE   <create archive command>\nUNARCHIVE <extract archive command>\nNETAREA   <# of netmail area>\nPACKSIZE  <# bytes at which to compress msgs>\nNOROUTEPOINTS\nROUTE     <mask> <type> <FTN address or SAME> <archive command>\n          (OS/2 & HPFS only)\n",
      stdout);
  // PRIORITY and the keywords that switch a behaviour on or off, then the high-bit limits.
  std::fputs(
      "PRIORITY  <#> <#> (OS/2 only)\nNOTINY\nNOFORWARD\nNOLOCALFORWARD\nFORWARDFILES\nMAXDUPES <# of dupe recs per echo area to keep (8 bytes ea.)>\nNODUPECHECKING\nKEEPPATH\nKEEPSEENBYS\nKEEPDUPES\nKILLBADDATES\nALLOWBADAREAS\nACKNOWLEDGERRQ\nMAXTOHIBIT <#>\nMAXFROMHIBIT <#>\n",
      stdout);
  // The remaining limits, program and path keywords, the per-node keywords, the area keywords and
  // the topstar options that GROUP takes in place of an address.
  std::fputs(
      "MAXSUBJHIBIT <#>\nMAXMSGSIZE <# bytes of the largest message>\nMAXFEED   <# of forwarded msgs before routing>\nGRUNGEATTEMPTS <#>\nVERBOSE   <#>\nDEBUG\nPKTSORTER <program>\nPRIORTOROUTE <command>\nCHILDPROCESS\nUSESYSTEM\nNEWARCHIVESTYLE\nFLAGSPATH <drive:/directory>\nDUPEPATH  <drive:/directory>\nFILEAREA  <drive:/directory/filename>\nHOLD      <drive:/directory>\nPASSWORD  <FTN address> <password>\nADDRCONTROL <FTN address> <password or .> <level>[,<key>] [<packet type>]\nFORWARDLIST <FTN address> <filename> <password>[,<lock>] [<to name>] [<our address>]\nUPLINK    <FTN address(es)>\nNEWAREANODES <FTN address(es)>\nNEWAREACREATE <FTN address(es)>\nMSGAREA   <tag> <drive:/directory>\nPROTECT   <tag> <level>[,<lock>]\nTONAME    \"<name>\" <MSG | ROUTE <FTN address> | PROG <program> | AREACNTL>\nECHO      <tag> <#> <FTN address(es)>\nGROUP     <id> <#> <numdays> <FTN address or !topstar option>\n\n  topstar options:  !F (fully moderated)\n                    !P (partially moderated)\n                    !N (not moderated)\n\nExamples:\n",
      stdout);
  // A sample APPLICATION block using most kinds of keyword, and a note on how HPFS long names let
  // outbound packet names carry the domain.
  std::fputs(
      "\nAPPLICATION NETMAIL\n ADDRESS 1:100/200@othernet\n NETAREA 1\n INBOUND \\Mailer\\Inbound\n LOGFILE \\Logs\\TollMr.Log\n GROUP SYSOPS 40 14 1:100/1@othernet\n ECHO LOCAL.CHAT 12 1:100/1 300 301\n TONAME \"Areafix\" AREACNTL\n ROUTE 1.*.*.*.othernet CRASH 1:100/1 zip -j -q\n MAXDUPES 2000\n PRIORITY 2 10\nENDAPP\n\nThe long file names of HPFS drives let outbound packets carry the whole\naddress with its domain, as in P.1.100.200.0.othernet.\n",
      stdout);
  // Flushes so the whole help reaches the terminal or a redirected file before the caller's exit
  // path writes anything more.
  std::fflush(stdout);
}

}  // namespace tosser::run
