; Installer of the ASIO driver: the 32-bit and the 64-bit qavasio.dll, the host tool, the
; owner's README and the start menu entries, each driver registered with the regsvr32 of its
; own architecture.
;
; Built by installer/make-installer (the build's `installer` target), which passes:
;   QAV_PRODUCT, QAV_VERSION (x.y.z), QAV_PUBLISHER  from the generated version header
;   QAV_OUTFILE                                      the installer to write
;   QAV_DLL32, QAV_DLL64, QAV_README                 the shipped files (README: the owner's, as
;                                                    Windows text)
;   QAV_PLAY32, QAV_PLAY64                           the host tool without debug information,
;                                                    when it was built
;
; Layout: <Program Files>\<product>\x86 and \x64 (the two DLLs share a file name), README.txt
; and uninstall.exe in the product folder. On 32-bit Windows only x86 is installed. The start
; menu folder <product> (for all users) holds "qavplay help", which opens a command prompt in
; qavplay's folder of the machine's architecture with its help.
;
; A folder other than the default one (given with /D=, or an earlier installation's) is locked
; before anything goes in or anything found there is run: owner Administrators, inheritance off,
; Administrators and SYSTEM full control, Users read and execute, for the folder and what it
; holds. Elevated regsvr32 runs the DLLs there and every host loads them: a folder that other
; users may write (a new folder under C:\ lets every signed-in user modify it) would let any of
; them run code elevated and in every host. A folder that cannot be locked is refused. So is one
; that already holds anything and is not the earlier installation's: locking hands all it holds
; to Administrators, a user's files included, and would follow links planted there elevated.
; The new or empty one is locked by itself, not recursively, and looked at again once locked:
; whatever another user slipped in before the lock took hold is refused the same way.
;
; Exit codes: 0 done; 1 cancelled by the user; 2 a registration failed, a file could not be
; written or the folder was refused or could not be locked, and everything this run put in place
; was removed again (the uninstaller: a driver could not be unregistered, its files were removed
; all the same); 740 not started with administrator rights.

Unicode true
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${QAV_PRODUCT}"
!define UNINSTALLER "uninstall.exe"
!define STARTMENU "$SMPROGRAMS\${QAV_PRODUCT}"
; The entry that opens the driver's settings panel through qavplay.
!define SETTINGS_LINK "QAV_DAC ASIO settings.lnk"
!define EXIT_FAILED 2
!define EXIT_NOT_ADMIN 740 ; ERROR_ELEVATION_REQUIRED

Name "${QAV_PRODUCT} ${QAV_VERSION}"
OutFile "${QAV_OUTFILE}"
; Chosen in .onInit: the previous installation's folder, else Program Files of the machine's
; own architecture. /D= on the command line still wins.
InstallDir ""
ShowInstDetails show
; A file that cannot be written (a host still has the DLL loaded) must not be skipped quietly:
; the owner gets Retry or Abort, and a silent install aborts.
AllowSkipFiles off
ShowUninstDetails show

VIProductVersion "${QAV_VERSION}.0"
VIFileVersion "${QAV_VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${QAV_PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${QAV_VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${QAV_VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${QAV_PRODUCT} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${QAV_PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) ${QAV_PUBLISHER}"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var DefaultDir ; the default folder: Program Files of the machine's architecture
Var PreviousDir ; the earlier installation's folder, from the programs list; empty if none
Var Registered32 ; 1 once this run registered the 32-bit driver
Var Registered64
Var RolledBack

; ---- helpers shared by the installer and the uninstaller -----------------------------------

; Runs the 32-bit regsvr32 (a 32-bit process's system folder is the 32-bit one) on DLL; leaves
; its exit code in $0, or "none" when it could not be started. /s: regsvr32's own message
; boxes would block a silent install.
!macro RegSvr32 FLAGS DLL
  ClearErrors
  ExecWait '"$SYSDIR\regsvr32.exe" /s ${FLAGS} "${DLL}"' $0
  ${If} ${Errors}
    StrCpy $0 "none"
  ${EndIf}
!macroend

; The same with the 64-bit regsvr32, reached by turning file-system redirection off.
!macro RegSvr64 FLAGS DLL
  ${DisableX64FSRedirection}
  !insertmacro RegSvr32 "${FLAGS}" "${DLL}"
  ${EnableX64FSRedirection}
!macroend

; The start menu entries, one line each, and their folder once it is empty.
!macro RemoveShortcuts
  Delete "${STARTMENU}\qavplay help.lnk"
  Delete "${STARTMENU}\${SETTINGS_LINK}"
  RMDir "${STARTMENU}"
!macroend

; Removes what the installer puts in place, file by file: the folder may have been chosen by
; the user and hold other things, so it is only removed when it is empty afterwards.
!macro RemoveFiles
  Delete "$INSTDIR\x86\qavasio.dll"
  Delete "$INSTDIR\x86\qavplay.exe"
  RMDir "$INSTDIR\x86"
  Delete "$INSTDIR\x64\qavasio.dll"
  Delete "$INSTDIR\x64\qavplay.exe"
  RMDir "$INSTDIR\x64"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\README.md" ; what earlier installers put there
  Delete "$INSTDIR\${UNINSTALLER}"
  !insertmacro RemoveShortcuts
  SetOutPath "$TEMP" ; a process cannot remove its own working folder
  RMDir "$INSTDIR"
!macroend

; The programs list and the registry view: the native one, where 64-bit Windows keeps the
; entries of 64-bit programs.
!macro UseNativeView
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
!macroend

!macro RequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_OK|MB_ICONSTOP "${QAV_PRODUCT} needs administrator rights: the driver registers \
        itself for all users of this computer.$\r$\nRun the setup again as administrator." /SD IDOK
    SetErrorLevel ${EXIT_NOT_ADMIN}
    Quit
  ${EndIf}
!macroend

; ---- installer ------------------------------------------------------------------------------

Function .onInit
  !insertmacro RequireAdmin
  !insertmacro UseNativeView
  SetShellVarContext all ; the start menu of every user, as the driver is for every user
  ReadRegStr $PreviousDir HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $INSTDIR == ""
    StrCpy $INSTDIR $PreviousDir
  ${EndIf}
  ${If} ${RunningX64}
    StrCpy $DefaultDir "$PROGRAMFILES64\${QAV_PRODUCT}"
  ${Else}
    StrCpy $DefaultDir "$PROGRAMFILES\${QAV_PRODUCT}"
  ${EndIf}
  ${If} $INSTDIR == ""
    StrCpy $INSTDIR $DefaultDir
  ${EndIf}
  StrCpy $Registered32 0
  StrCpy $Registered64 0
  StrCpy $RolledBack 0
FunctionEnd

; Takes back whatever this run registered and copied, so that a failed install leaves neither
; files nor keys that point to them.
Function RollBack
  ${If} $RolledBack == 1
    Return
  ${EndIf}
  StrCpy $RolledBack 1
  DetailPrint "Removing what was installed"
  ${If} $Registered64 == 1
    !insertmacro RegSvr64 "/u" "$INSTDIR\x64\qavasio.dll"
  ${EndIf}
  ${If} $Registered32 == 1
    !insertmacro RegSvr32 "/u" "$INSTDIR\x86\qavasio.dll"
  ${EndIf}
  !insertmacro RemoveFiles
  DeleteRegKey HKLM "${UNINST_KEY}"
FunctionEnd

; Any other abort, such as a file that could not be written.
Function .onInstFailed
  Call RollBack
FunctionEnd

; $1: which driver ("32-bit", "64-bit"), $0: regsvr32's exit code.
Function RegistrationFailed
  DetailPrint "Registering the $1 driver failed (regsvr32 exit code $0)"
  Call RollBack
  MessageBox MB_OK|MB_ICONSTOP "The $1 ${QAV_PRODUCT} driver could not be registered \
      (regsvr32 exit code $0).$\r$\nNothing was installed." /SD IDOK
  SetErrorLevel ${EXIT_FAILED}
  Abort
FunctionEnd

; One step of locking the folder: icacls of the system with ARGS; on failure the folder is
; refused. The well-known SIDs, not names, which differ by the language of Windows.
!macro LockStep ARGS
  ClearErrors
  ExecWait '"$SYSDIR\icacls.exe" "$INSTDIR" ${ARGS}' $0
  ${If} ${Errors}
    StrCpy $0 "none"
  ${EndIf}
  ${If} $0 != 0
    Call FolderNotLocked
  ${EndIf}
!macroend

; $0: icacls's exit code. Nothing of this run is in the folder yet, and what an earlier
; installation left there stays as it was: there is nothing to roll back.
Function FolderNotLocked
  DetailPrint "Locking $INSTDIR failed (icacls exit code $0)"
  StrCpy $RolledBack 1
  SetOutPath "$TEMP"
  RMDir "$INSTDIR" ; only when empty: the folder this run made
  MessageBox MB_OK|MB_ICONSTOP "The folder $INSTDIR cannot be locked against changes by other \
      users (icacls exit code $0), so the driver is not installed there.$\r$\nChoose a folder \
      on a local NTFS drive, or the default folder $DefaultDir." /SD IDOK
  SetErrorLevel ${EXIT_FAILED}
  Abort
FunctionEnd

; A folder of the owner's choice that holds anything (or cannot be listed) and is not where this
; driver was installed before: locking it would give Administrators what it holds, a user's own
; files included, and follow elevated the links anyone planted there. Also one that something
; appeared in while it was being locked. Nothing goes in, and what it holds is left alone.
Function FolderRefused
  DetailPrint "Not installing into $INSTDIR: it is not empty and not the folder of an earlier installation"
  StrCpy $RolledBack 1 ; nothing of this run to take back, and an earlier installation stays
  MessageBox MB_OK|MB_ICONSTOP "The folder $INSTDIR already holds files, so the driver is not \
      installed there: setup makes Administrators the owner of its folder and of everything in \
      it.$\r$\nNothing was installed. Choose a new or empty folder, or the default folder \
      $DefaultDir." /SD IDOK
  SetErrorLevel ${EXIT_FAILED}
  Abort
FunctionEnd

; Refuses the folder unless it is empty.
!macro RefuseUnlessEmpty
  ${DirState} "$INSTDIR" $0
  ${If} $0 != 0
    Call FolderRefused
  ${EndIf}
!macroend

Section "Driver" SecDriver
  SectionIn RO

  ; Program Files already lets only administrators write; any other folder is locked first,
  ; before anything found there could be run and before a file goes in.
  ${If} $INSTDIR != $DefaultDir
    ClearErrors
    CreateDirectory "$INSTDIR"
    ${If} ${Errors}
      StrCpy $0 "none"
      Call FolderNotLocked
    ${EndIf}
    ; The earlier installation's folder was locked by that install and holds its files: it is
    ; locked again with all it holds, which no other user could have changed since. Any other
    ; must be empty now, which a folder only just made is, and is locked by itself alone: until
    ; its own permissions are ours, a user who may write it (by what it inherits from C:\, or
    ; as the one who made it) can still plant a junction in it, and a recursive call running
    ; elevated would re-own and reset whatever that points to.
    ${If} $INSTDIR == $PreviousDir
      StrCpy $1 "/T "
    ${Else}
      StrCpy $1 ""
      !insertmacro RefuseUnlessEmpty
    ${EndIf}
    DetailPrint "Locking $INSTDIR: Administrators and SYSTEM full control, Users read and execute"
    ; Owned by Administrators (an owner may always change the permissions), then every explicit
    ; entry removed (of what it holds too, for the earlier installation's), then the folder's
    ; own: inheritance off and only the three, which all in it inherits.
    !insertmacro LockStep '/setowner *S-1-5-32-544 $1/C /Q'
    !insertmacro LockStep '/reset $1/C /Q'
    !insertmacro LockStep '/inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /Q'
    ; Only now can no other user add anything; what appeared before that is theirs, not ours,
    ; and might lead anywhere: the folder is refused as one found full.
    ${If} $INSTDIR != $PreviousDir
      !insertmacro RefuseUnlessEmpty
    ${EndIf}
  ${EndIf}

  ; An installation in this folder is unregistered by its own DLLs first: should the new ones
  ; fail to register, no key is left behind that names a file the rollback removed. Not in a
  ; folder that had to be locked just now: what lies there may have been changed by anyone
  ; before, and is not run elevated; the new DLLs' registration names the same files anyway.
  ${If} $INSTDIR != $DefaultDir
    DetailPrint "Not running the DLLs found in $INSTDIR before it was locked"
  ${ElseIf} ${RunningX64}
  ${AndIf} ${FileExists} "$INSTDIR\x64\qavasio.dll"
    DetailPrint "Unregistering the installed 64-bit driver"
    !insertmacro RegSvr64 "/u" "$INSTDIR\x64\qavasio.dll"
  ${EndIf}
  ${If} $INSTDIR == $DefaultDir
  ${AndIf} ${FileExists} "$INSTDIR\x86\qavasio.dll"
    DetailPrint "Unregistering the installed 32-bit driver"
    !insertmacro RegSvr32 "/u" "$INSTDIR\x86\qavasio.dll"
  ${EndIf}

  SetOverwrite on
  SetOutPath "$INSTDIR"
  File "/oname=README.txt" "${QAV_README}"
  SetOutPath "$INSTDIR\x86"
  File "/oname=qavasio.dll" "${QAV_DLL32}"
!ifdef QAV_PLAY32
  File "/oname=qavplay.exe" "${QAV_PLAY32}"
!endif
  ${If} ${RunningX64}
    SetOutPath "$INSTDIR\x64"
    File "/oname=qavasio.dll" "${QAV_DLL64}"
!ifdef QAV_PLAY64
    File "/oname=qavplay.exe" "${QAV_PLAY64}"
!endif
  ${EndIf}
  SetOutPath "$INSTDIR"

  DetailPrint "Registering the 32-bit driver"
  !insertmacro RegSvr32 "" "$INSTDIR\x86\qavasio.dll"
  ${If} $0 != 0
    StrCpy $1 "32-bit"
    Call RegistrationFailed
  ${EndIf}
  StrCpy $Registered32 1

  ${If} ${RunningX64}
    DetailPrint "Registering the 64-bit driver"
    !insertmacro RegSvr64 "" "$INSTDIR\x64\qavasio.dll"
    ${If} $0 != 0
      StrCpy $1 "64-bit"
      Call RegistrationFailed
    ${EndIf}
    StrCpy $Registered64 1
  ${EndIf}

  ; Start menu. The shortcut runs in the tool's own folder, so that the window it leaves open
  ; takes "qavplay list" and "qavplay play FILE" as they are.
!ifdef QAV_PLAY32
  CreateDirectory "${STARTMENU}"
  StrCpy $2 "$INSTDIR\x86"
!ifdef QAV_PLAY64
  ${If} ${RunningX64}
    StrCpy $2 "$INSTDIR\x64"
  ${EndIf}
!endif
  SetOutPath "$2"
  CreateShortCut "${STARTMENU}\qavplay help.lnk" "$SYSDIR\cmd.exe" '/k "qavplay.exe help"' \
      "" "" SW_SHOWNORMAL "" "Play a file through the driver from a command prompt"
  ; The panel of the machine's own architecture; qavplay's console stays minimised behind it.
  CreateShortCut "${STARTMENU}\${SETTINGS_LINK}" "$2\qavplay.exe" 'panel --driver "ASIO QAV_DAC Driver"' \
      "" "" SW_SHOWMINIMIZED "" "Choose the driver's buffer size"
  SetOutPath "$INSTDIR"
!endif

  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${QAV_PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${QAV_VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${QAV_PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $2 $3
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0 ; in KiB
SectionEnd

; ---- uninstaller ----------------------------------------------------------------------------

Function un.onInit
  !insertmacro RequireAdmin
  !insertmacro UseNativeView
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  ; A driver that cannot unregister is still removed, and the exit code says so.
  ${If} ${FileExists} "$INSTDIR\x64\qavasio.dll"
    DetailPrint "Unregistering the 64-bit driver"
    !insertmacro RegSvr64 "/u" "$INSTDIR\x64\qavasio.dll"
    ${If} $0 != 0
      DetailPrint "Unregistering the 64-bit driver failed (regsvr32 exit code $0)"
      SetErrorLevel ${EXIT_FAILED}
    ${EndIf}
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\x86\qavasio.dll"
    DetailPrint "Unregistering the 32-bit driver"
    !insertmacro RegSvr32 "/u" "$INSTDIR\x86\qavasio.dll"
    ${If} $0 != 0
      DetailPrint "Unregistering the 32-bit driver failed (regsvr32 exit code $0)"
      SetErrorLevel ${EXIT_FAILED}
    ${EndIf}
  ${EndIf}
  !insertmacro RemoveFiles
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
