; The Quenwick installer. scripts/package-windows stages the files and runs
; makensis with VERSION, STAGE (the staged program folder), ICON (the
; program's .ico), SUPPORT_URL (the support page, as the about box links it)
; and OUTFILE set.
;
; Without administrator rights it installs for the current user under
; %LOCALAPPDATA%\Programs\Quenwick; run as administrator it installs for all
; users under Program Files. /CurrentUser or /AllUsers on the command line
; chooses the kind of install whatever the rights (an all-users install
; without them fails to write).
;
; An upgrade or a reinstall goes where the program is: with no kind on the
; command line it keeps the installed kind, and with no /D= it keeps the
; installed folder. Quenwick is installed once: a copy of the other kind, or
; in another folder, is removed (by its own uninstaller) before anything is
; copied, and only once the new folder has shown that it takes files.
; Nothing is changed while a Quenwick of either copy runs or another program
; holds one of their files, and a file that cannot be written fails the
; installation; there is no "Ignore".
;
; The uninstaller removes the program, its Start-menu entry and its registry
; entries, and never the data folder (%LOCALAPPDATA%\Quenwick), which holds
; the user's settings and log.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
; Sharp at any scale, and never an install that skips a file it could not write.
ManifestDPIAware true
AllowSkipFiles off

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"

!define APP "Quenwick"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define AUTHORS "The Quenwick developers"
!define COPYRIGHT "Copyright (c) 2026 the Quenwick developers"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP}"
ShowInstDetails show
ShowUninstDetails show

; The language chosen at install time is the uninstaller's, and the next
; installer's. SHCTX follows the kind of install.
!define MUI_LANGDLL_REGISTRY_ROOT SHCTX
!define MUI_LANGDLL_REGISTRY_KEY "${UNINST_KEY}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "InstallerLanguage"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP}.exe"
!insertmacro MUI_PAGE_FINISH
; NSIS's "Uninstalling from:" is cut to "Uninstalling" at 96 DPI.
!define MUI_UNCONFIRMPAGE_TEXT_LOCATION "$(un_location)"
!insertmacro MUI_UNPAGE_CONFIRM
; NSIS's Italian misspells this one ("disintallazione").
!define MUI_UNTEXT_ABORT_SUBTITLE "$(un_abort_subtitle)"
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Italian"

LangString in_use ${LANG_ENGLISH} "This file of Quenwick is in use:$\r$\n$R2$\r$\n$\r$\nClose Quenwick (its settings window, and any edit that is in progress) and any other program that uses the file, then choose Retry."
LangString in_use ${LANG_ITALIAN} "Questo file di Quenwick è in uso:$\r$\n$R2$\r$\n$\r$\nChiudi Quenwick (la finestra di configurazione ed eventuali modifiche in corso) e ogni altro programma che usa il file, poi scegli Riprova."
; The texts that end a run on the progress page have one line there: the
; folders and paths are in the message boxes before them, each on a line of
; its own (a message box breaks a line at any space, "Program Files" too).
LangString still_in_use ${LANG_ENGLISH} "$R3 is still in use; nothing was changed."
LangString still_in_use ${LANG_ITALIAN} "$R3 è ancora in uso; non è stato modificato nulla."
LangString remove_other ${LANG_ENGLISH} "Quenwick is also installed in this folder:$\r$\n$R0$\r$\n$\r$\nSetup removes that copy first, so that Quenwick is installed once. Your settings and log stay."
LangString remove_other ${LANG_ITALIAN} "Quenwick è installato anche in questa cartella:$\r$\n$R0$\r$\n$\r$\nL'installazione rimuove prima quella copia, così che Quenwick sia installato una volta sola. Le impostazioni e il log restano."
LangString no_write ${LANG_ENGLISH} "Setup cannot write to this folder:$\r$\n$INSTDIR$\r$\n$\r$\nChoose another folder, or run Setup as administrator to install for all users."
LangString no_write ${LANG_ITALIAN} "L'installazione non può scrivere in questa cartella:$\r$\n$INSTDIR$\r$\n$\r$\nScegli un'altra cartella, oppure esegui l'installazione come amministratore per installare per tutti gli utenti."
LangString no_write_status ${LANG_ENGLISH} "Setup cannot write to the chosen folder."
LangString no_write_status ${LANG_ITALIAN} "Impossibile scrivere nella cartella scelta."
LangString removing ${LANG_ENGLISH} "Removing the other copy of Quenwick..."
LangString removing ${LANG_ITALIAN} "Rimozione dell'altra copia di Quenwick..."
LangString remove_cancelled ${LANG_ENGLISH} "Nothing was installed; the other copy was kept."
LangString remove_cancelled ${LANG_ITALIAN} "Non è stato installato nulla; l'altra copia resta."
LangString remove_failed ${LANG_ENGLISH} "The copy of Quenwick in this folder could not be removed:$\r$\n$R0$\r$\n$\r$\nRemove it first (Settings, Apps), then run Setup again."
LangString remove_failed ${LANG_ITALIAN} "Non è stato possibile rimuovere la copia di Quenwick in questa cartella:$\r$\n$R0$\r$\n$\r$\nRimuovila prima (Impostazioni, App), poi esegui di nuovo l'installazione."
LangString remove_failed_status ${LANG_ENGLISH} "The other copy of Quenwick could not be removed."
LangString remove_failed_status ${LANG_ITALIAN} "Impossibile rimuovere l'altra copia di Quenwick."
LangString un_location ${LANG_ENGLISH} "Folder:"
LangString un_location ${LANG_ITALIAN} "Cartella:"
LangString un_abort_subtitle ${LANG_ENGLISH} "Uninstall was not completed successfully."
LangString un_abort_subtitle ${LANG_ITALIAN} "La disinstallazione non è stata completata correttamente."
; The last line of the progress page, the installer's and the uninstaller's
; alike (NSIS's Italian says "Installazione completata" in both).
LangString completed ${LANG_ENGLISH} "Completed"
LangString completed ${LANG_ITALIAN} "Completato"
CompletedText "$(completed)"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${AUTHORS}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${APP} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${COPYRIGHT}"

; "User" or "Admin": the kind this run installs.
Var Kind
; The installed copies, from their uninstall entries ("" for none).
Var UserCopy
Var MachineCopy
; The outermost folder on the way to $INSTDIR that this run created ("" for
; none): a run that fails or is cancelled removes what it made and left empty.
Var MadeTop

; The files a copy consists of, removed by the uninstaller and, when a copy's
; own uninstaller left them, by the installer that replaces the copy.
!macro REMOVE_PROGRAM_FILES DIR
  Delete "${DIR}\${APP}.exe"
  Delete "${DIR}\exiftool.exe"
  RMDir /r "${DIR}\exiftool_files"
  RMDir /r "${DIR}\help"
  RMDir /r "${DIR}\licenses"
  Delete "${DIR}\Uninstall.exe"
  RMDir "${DIR}"
!macroend

; WAIT_UNTIL_CLOSED un: a function that takes a program folder from the
; stack and returns once every file of the copy there can be written: no
; Quenwick, nor its ExifTool, runs from there and no other program holds one
; of its files. Until then it asks the user to close them; on Cancel, and
; always in silent mode, it aborts. All are checked before anything changes,
; so that nothing is half replaced. A running program cannot be opened for
; writing, under Windows and Wine alike; opening a file to append changes
; nothing in it.
!macro WAIT_UNTIL_CLOSED un
; The callback of Locate: the file $R9 goes to $R2 when it cannot be written.
Function ${un}CheckWritable
  ClearErrors
  FileOpen $R1 $R9 a
  ${If} ${Errors}
    StrCpy $R2 $R9
    Push "StopLocate"
    Return
  ${EndIf}
  FileClose $R1
  Push ""
FunctionEnd

Function ${un}WaitUntilClosed
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R9
  retry:
  StrCpy $R2 ""
  ; The programs first: a running Quenwick is what usually holds them.
  ${ForEach} $R3 0 2 + 1
    ${If} $R3 == 0
      StrCpy $R9 "$R0\${APP}.exe"
    ${ElseIf} $R3 == 1
      StrCpy $R9 "$R0\exiftool.exe"
    ${Else}
      StrCpy $R9 "$R0\Uninstall.exe"
    ${EndIf}
    ${If} $R2 == ""
    ${AndIf} ${FileExists} $R9
      Call ${un}CheckWritable
      Pop $R1
    ${EndIf}
  ${Next}
  ${ForEach} $R3 0 2 + 1
    ${If} $R3 == 0
      StrCpy $R1 "$R0\exiftool_files"
    ${ElseIf} $R3 == 1
      StrCpy $R1 "$R0\help"
    ${Else}
      StrCpy $R1 "$R0\licenses"
    ${EndIf}
    ${If} $R2 == ""
    ${AndIf} ${FileExists} "$R1\*.*"
      ${Locate} $R1 "/L=F" ${un}CheckWritable
    ${EndIf}
  ${Next}
  ${If} $R2 != ""
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(in_use)" /SD IDCANCEL IDRETRY retry
    ${GetFileName} $R2 $R3
    Abort "$(still_in_use)"
  ${EndIf}
  Pop $R9
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro WAIT_UNTIL_CLOSED ""
!insertmacro WAIT_UNTIL_CLOSED "un."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${APP} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  ReadRegStr $UserCopy HKCU "${UNINST_KEY}" "InstallLocation"
  ReadRegStr $MachineCopy HKLM "${UNINST_KEY}" "InstallLocation"

  ; The kind: as the command line says; else the installed one; else an
  ; elevated installer installs for everybody and a plain one for this user.
  ${GetParameters} $1
  StrCpy $Kind ""
  ClearErrors
  ${GetOptions} $1 "/CurrentUser" $2
  ${IfNot} ${Errors}
    StrCpy $Kind "User"
  ${EndIf}
  ClearErrors
  ${GetOptions} $1 "/AllUsers" $2
  ${IfNot} ${Errors}
    StrCpy $Kind "Admin"
  ${EndIf}
  ${If} $Kind == ""
  ${AndIf} $UserCopy != ""
  ${AndIf} $MachineCopy == ""
    StrCpy $Kind "User"
  ${ElseIf} $Kind == ""
  ${AndIf} $MachineCopy != ""
  ${AndIf} $UserCopy == ""
    StrCpy $Kind "Admin"
  ${ElseIf} $Kind == ""
    UserInfo::GetAccountType
    Pop $Kind
    ${If} $Kind != "Admin"
      StrCpy $Kind "User"
    ${EndIf}
  ${EndIf}

  ; The folder: a /D= on the command line has already replaced the default
  ; and wins; else the installed copy's folder; else the kind's default.
  ; (The per-user default is taken before the shell context changes what
  ; $LOCALAPPDATA means.)
  StrCpy $3 "$LOCALAPPDATA\Programs\${APP}"
  ${If} $INSTDIR == $3
    ${If} $Kind == "Admin"
      ${If} $MachineCopy != ""
        StrCpy $INSTDIR $MachineCopy
      ${Else}
        StrCpy $INSTDIR "$PROGRAMFILES64\${APP}"
      ${EndIf}
    ${ElseIf} $UserCopy != ""
      StrCpy $INSTDIR $UserCopy
    ${EndIf}
  ${EndIf}
  ${If} $Kind == "Admin"
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
  !insertmacro MUI_LANGDLL_DISPLAY
FunctionEnd

; RemoveCopy: removes the copy whose folder is in $R0 and whose kind ("User"
; or "Admin") is in $R3, after asking (in silent mode: without asking). Its
; own uninstaller runs first, in place, so that it waits; what it leaves is
; removed here, and a copy that stays fails the installation.
Function RemoveCopy
  MessageBox MB_OKCANCEL|MB_ICONINFORMATION "$(remove_other)" /SD IDOK IDOK remove
  Abort "$(remove_cancelled)"
  remove:
  Push $R0
  Call WaitUntilClosed
  DetailPrint "$(removing)"
  DetailPrint "$R0"
  ${If} ${FileExists} "$R0\Uninstall.exe"
    ClearErrors
    ExecWait '"$R0\Uninstall.exe" /S _?=$R0' $R1
  ${EndIf}
  !insertmacro REMOVE_PROGRAM_FILES "$R0"
  ${If} ${FileExists} "$R0\${APP}.exe"
    MessageBox MB_ICONSTOP "$(remove_failed)" /SD IDOK
    Abort "$(remove_failed_status)"
  ${EndIf}
  ; Its entry and Start-menu shortcut, in its own context.
  ${If} $R3 == "Admin"
    DeleteRegKey HKLM "${UNINST_KEY}"
    SetShellVarContext all
  ${Else}
    DeleteRegKey HKCU "${UNINST_KEY}"
    SetShellVarContext current
  ${EndIf}
  Delete "$SMPROGRAMS\${APP}.lnk"
  ${If} $Kind == "Admin"
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
FunctionEnd

; Sets $MadeTop to the outermost folder of $INSTDIR that does not exist yet.
Function FindMadeTop
  StrCpy $MadeTop ""
  StrCpy $0 $INSTDIR
  ${Do}
    ${If} $0 == ""
    ${OrIf} ${FileExists} "$0\*.*"
      ${ExitDo}
    ${EndIf}
    StrCpy $MadeTop $0
    ${GetParent} $0 $0
  ${Loop}
FunctionEnd

; Removes the folders of $INSTDIR up to $MadeTop, each only when empty.
Function RemoveMadeFolders
  ${If} $MadeTop != ""
    StrCpy $0 $INSTDIR
    ${Do}
      RMDir $0
      ${If} $0 == $MadeTop
        ${ExitDo}
      ${EndIf}
      ${GetParent} $0 $0
    ${LoopUntil} $0 == ""
  ${EndIf}
FunctionEnd

Function .onInstFailed
  Call RemoveMadeFolders
FunctionEnd

Section "${APP}"
  ; Before anything changes: no Quenwick runs from here, and no other copy stays.
  Push $INSTDIR
  Call WaitUntilClosed
  ; The folder must take files before another copy goes.
  Call FindMadeTop
  CreateDirectory "$INSTDIR"
  ClearErrors
  FileOpen $0 "$INSTDIR\${APP}.setup-check" w
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "$(no_write)" /SD IDOK
    Abort "$(no_write_status)"
  ${EndIf}
  FileClose $0
  Delete "$INSTDIR\${APP}.setup-check"
  ${If} $UserCopy != ""
    ${If} $Kind != "User"
    ${OrIf} $UserCopy != $INSTDIR
      StrCpy $R0 $UserCopy
      StrCpy $R3 "User"
      Call RemoveCopy
    ${EndIf}
  ${EndIf}
  ${If} $MachineCopy != ""
    ${If} $Kind != "Admin"
    ${OrIf} $MachineCopy != $INSTDIR
      StrCpy $R0 $MachineCopy
      StrCpy $R3 "Admin"
      Call RemoveCopy
    ${EndIf}
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${STAGE}\${APP}.exe"
  File "${STAGE}\exiftool.exe"
  File /r "${STAGE}\exiftool_files"
  File /r "${STAGE}\help"
  File /r "${STAGE}\licenses"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${APP}.exe" "" "$INSTDIR\${APP}.exe" 0

  ; SHCTX is HKLM for an all-users install, HKCU otherwise.
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${AUTHORS}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${APP}.exe,0"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegStr SHCTX "${UNINST_KEY}" "HelpLink" "${SUPPORT_URL}"
  WriteRegStr SHCTX "${UNINST_KEY}" "URLInfoAbout" "${SUPPORT_URL}"
  ; The pages' own saving of the language does not run in silent mode.
  WriteRegStr SHCTX "${UNINST_KEY}" "${MUI_LANGDLL_REGISTRY_VALUENAME}" $LANGUAGE
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
  ; In KiB, as Windows reads it.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetRegView 64
  ; The uninstaller works in the context it was installed in: all users when
  ; the machine-wide entry names this folder.
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
  !insertmacro MUI_UNGETLANGUAGE
FunctionEnd

Section "Uninstall"
  ; Only what the installer put there, and never while it runs; the data
  ; folder is the user's.
  Push $INSTDIR
  Call un.WaitUntilClosed
  !insertmacro REMOVE_PROGRAM_FILES "$INSTDIR"
  ; The per-user programs folder too, when nothing else lives there.
  RMDir "$LOCALAPPDATA\Programs"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegKey SHCTX "${UNINST_KEY}"
SectionEnd
