; Installer of the Kavori client (Inno Setup 6). Per user: it installs under
; the user's own programs folder, so the updater replaces files without
; administrator rights. It leaves unins000.exe and unins000.dat in the
; installation folder (the mark of a formal installation) and never touches
; the data folder in %APPDATA% on uninstall.
;   iscc /DAppVersion=X.Y.Z /DSourceDir=<cmake --install prefix> kavori.iss
#ifndef AppVersion
  #error Pass /DAppVersion=X.Y.Z
#endif
#ifndef SourceDir
  #error Pass /DSourceDir=<folder laid out by cmake --install>
#endif
#define AppName "Kavori客户端"
#define ClientExe "kavori-client.exe"

[Setup]
AppId={{6B0F3E8A-2C1D-4C5B-9E47-8A1F2D3C4B5E}
AppName={#AppName}
AppVersion={#AppVersion}
AppPublisher=Kavori
VersionInfoVersion={#AppVersion}
DefaultDirName={userpf}\Kavori
DefaultGroupName={#AppName}
DisableProgramGroupPage=yes
PrivilegesRequired=lowest
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
MinVersion=10.0
UninstallFilesDir={app}
UninstallDisplayIcon={app}\{#ClientExe}
SetupIconFile={#SourceDir}\_internal\assets\brand\app.ico
OutputBaseFilename=kavori-client-setup-{#AppVersion}
Compression=lzma2
SolidCompression=yes
WizardStyle=modern
CloseApplications=yes

[Languages]
#if FileExists(AddBackslash(CompilerPath) + "Languages\ChineseSimplified.isl")
Name: "chinesesimplified"; MessagesFile: "compiler:Languages\ChineseSimplified.isl"
#else
Name: "english"; MessagesFile: "compiler:Default.isl"
#endif

[Tasks]
Name: "desktopicon"; Description: "创建桌面快捷方式"; GroupDescription: "附加快捷方式："

[Files]
Source: "{#SourceDir}\*"; DestDir: "{app}"; Flags: ignoreversion recursesubdirs createallsubdirs

[Icons]
Name: "{autoprograms}\{#AppName}"; Filename: "{app}\{#ClientExe}"; WorkingDir: "{app}"
Name: "{autodesktop}\{#AppName}"; Filename: "{app}\{#ClientExe}"; WorkingDir: "{app}"; Tasks: desktopicon

[Run]
Filename: "{app}\{#ClientExe}"; Description: "启动 {#AppName}"; Flags: nowait postinstall skipifsilent

[UninstallDelete]
; What updates added to the installation folder; the data folder lives
; elsewhere (%APPDATA%) and is never named here.
Type: filesandordirs; Name: "{app}\_internal"
Type: filesandordirs; Name: "{app}\_update_backups"
Type: files; Name: "{app}\.local_test_release"
