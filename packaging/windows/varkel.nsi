; The Windows installer: the programs in %ProgramFiles%\Varkel, a Start-menu entry, an uninstaller
; registered with Windows, and a note on wintun.dll, which global mode loads from beside the
; programs and which is not shipped here.
;
;   makensis -DVERSION=1.0.0 -DBINDIR=<folder with the .exe files> -DOUTFILE=<installer.exe> varkel.nsi
;
; gui.exe is installed when BINDIR holds it (-DWITH_GUI).

; A 64-bit installer: the programs are 64-bit, and so is the Wine that tests it.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef BINDIR
  !error "BINDIR is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "varkel-setup-${VERSION}.exe"
!endif

Name "Varkel ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Varkel"
InstallDirRegKey HKLM "Software\Varkel" "InstallDir"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Varkel"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Varkel"
  SetRegView 64
  ; The Start-menu entry is every user's, as the programs are.
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BINDIR}\varkel-client.exe"
!ifdef WITH_GUI
  File "${BINDIR}\gui.exe"
!endif
  File "/oname=README-wintun.txt" "README-wintun.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Varkel"
!ifdef WITH_GUI
  CreateShortcut "$SMPROGRAMS\Varkel\Varkel.lnk" "$INSTDIR\gui.exe"
!else
  CreateShortcut "$SMPROGRAMS\Varkel\Varkel.lnk" "$INSTDIR\varkel-client.exe"
!endif
  CreateShortcut "$SMPROGRAMS\Varkel\Uninstall Varkel.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "Software\Varkel" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Varkel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Varkel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Delete "$INSTDIR\varkel-client.exe"
  Delete "$INSTDIR\gui.exe"
  Delete "$INSTDIR\README-wintun.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; wintun.dll was put there by the user; it goes only with the folder when nothing else is left.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Varkel\Varkel.lnk"
  Delete "$SMPROGRAMS\Varkel\Uninstall Varkel.lnk"
  RMDir "$SMPROGRAMS\Varkel"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\Varkel"
SectionEnd
