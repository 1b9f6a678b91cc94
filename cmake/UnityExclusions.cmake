# Unity builds (the ci and release presets) compile a target's sources in batches of eight, one
# translation unit each, so that the precompiled header and the sanitizer set-up are paid once per
# batch rather than once per file.
#
# The files below define, at namespace scope, a name that an ordinary neighbour defines too, so
# they cannot join the ordinary batches. scripts/unity-groups sorts them into groups of their own
# in which no name is defined twice (the number after each file); a file listed without a number
# is compiled alone. A file leaves this list once its helpers are renamed or shared.
set(KESTRO_UNITY_EXCLUSIONS
  src/agent_core/artifacts/MediaChecks.cpp:1
  src/agent_core/host/AgentHostInspection.cpp:1
  src/agent_core/host/AgentHostPairing.cpp:2
  src/agent_core/host/AgentHostPhones.cpp:3
  src/agent_core/previews/LocalWebSocketBridge.cpp:1
  src/agent_core/previews/PreviewShareRules.cpp:1
  src/agent_core/tool_api/LocalToolAPI.cpp:1
  src/agent_core/workspace/TerminalAttachment.cpp:1
  src/agent_core/workspace/WorkspaceEndpoints.cpp:2
  src/agent_core/workspace/WorkspaceFailureMapping.cpp:3
  src/agent_core/workspace/WorkspaceFiles.cpp:4
  src/agent_core/workspace/WorkspaceUploads.cpp:5
  src/agent_core/worktrees/GitRunner.cpp:2
  src/agent_core/worktrees/WorktreeManager.cpp:2
  src/agent_core/worktrees/WorktreeMerge.cpp:1
  src/connector_kit/dispatch/CommandDispatcherMessages.cpp:6
  src/connector_kit/files/DirectoryProbe.cpp:6
  src/connector_kit/files/WorktreeResolver.cpp:6
  src/connector_kit/store/TaskStoreApply.cpp:7
  src/connectors/acp/AcpConnectorHelpers.cpp:8
  src/connectors/acp/AcpConnectorLists.cpp:9
  src/connectors/acp/AcpConnectorReverse.cpp:10
  src/connectors/acp/AcpConnectorTurns.cpp:11
  src/connectors/acp/AcpHub.cpp:12
  src/connectors/acp/AcpHubRefresh.cpp:13
  src/connectors/acp/AcpReverseServer.cpp:14
  src/connectors/acp/AcpSessionArchive.cpp:11
  src/connectors/claude/ClaudeConnectorApprovals.cpp:12
  src/connectors/claude/ClaudeConnectorRuns.cpp:15
  src/connectors/claude/ClaudeDesktopSessionIndex.cpp:8
  src/connectors/claude/ClaudeFailure.cpp:8
  src/connectors/claude/ClaudePathsDetection.cpp:8
  src/connectors/claude/ClaudeTranscriptText.cpp:8
  src/connectors/codex/CodexAppServerRequests.cpp:8
  src/connectors/codex/CodexBridgeRouter.cpp:8
  src/connectors/codex/CodexConnector.cpp:16
  src/connectors/codex/CodexConnectorOperations.cpp:17
  src/connectors/codex/CodexConnectorRequests.cpp:18
  src/connectors/codex/CodexConnectorThreads.cpp:19
  src/connectors/codex/CodexMessageReader.cpp:9
  src/connectors/codex/CodexNotification.cpp:9
  src/connectors/codex/CodexObserver.cpp:20
  src/connectors/codex/CodexSubprocess.cpp:21
  src/connectors/codex/CodexThreadReader.cpp:10
  src/connectors/dsh/DshConnector.cpp:22
  src/connectors/dsh/DshConnectorCommands.cpp:23
  src/connectors/dsh/DshConnectorWeb.cpp:24
  src/connectors/dsh/DshInstallation.cpp:9
  src/connectors/dsh/DshSessionScanner.cpp:9
  src/connectors/dsh/DshTaskMapping.cpp:15
  src/connectors/dsh/DshTranscriptDecoder.cpp:10
  src/connectors/dsh/DshWebLocator.cpp:11
  src/connectors/hermes/HermesConnector.cpp:9
  src/connectors/openclaw/OpenClawCommands.cpp:13
  src/connectors/openclaw/OpenClawConfig.cpp:10
  src/connectors/openclaw/OpenClawConnector.cpp:11
  src/connectors/openclaw/OpenClawGateway.cpp:9
  src/connectors/openclaw/OpenClawRecords.cpp:12
  src/connectors/opencode/OpenCodeSessionReader.cpp:16
  src/connectors/pi/PiConnector.cpp:25
  src/connectors/pi/PiMessageReader.cpp:9
  src/connectors/pi/PiSessionFile.cpp:14
  src/connectors/pi/PiSessionReader.cpp:10
  src/host_kit/cli/RelayCommand.cpp:26
  src/host_kit/desktop/SettingsWindowModel.cpp:26
  src/host_kit/ui/PairingWindow.cpp:26
  src/host_kit/ui/SettingsWindow.cpp:27
  src/host_kit/ui/WidgetStructure.cpp:26
  src/host_kit/update/UpdaterDownload.cpp:26
  src/platform/posix/WorkspaceDisk.cpp:28
  src/protocol/SealingError.cpp:29
  src/protocol/TerminalMessage.cpp:30
  src/protocol/WorkspaceReply.cpp:31
  tests/agent_core/artifacts/MediaChecksTests.cpp:32
  tests/agent_core/host/ConnectorSupervisionTests.cpp:32
  tests/agent_core/host/SessionConnectorsRepairTests.cpp:32
  tests/agent_core/host/TaskActivityTrackerTests.cpp:32
  tests/agent_core/previews/LocalWebSocketBridgeTests.cpp:33
  tests/agent_core/previews/PreviewTunnelTests.cpp:34
  tests/agent_core/previews/StaticDirectoryOriginTests.cpp:32
  tests/agent_core/relay/RelayAPITests.cpp:34
  tests/agent_core/relay/RelayClientEndToEndTests.cpp:33
  tests/agent_core/relay/RelayClientTrafficTests.cpp:32
  tests/agent_core/relay/UncachedURLSessionTests.cpp:33
  tests/agent_core/workspace/TerminalAttachmentTests.cpp:32
  tests/agent_core/workspace/WindowsReplaceRecoveryTests.cpp:34
  tests/agent_core/remote_control/WorkspaceArmTests.cpp:33
  tests/agent_core/workspace/WorkspaceEndpointsTests.cpp:35
  tests/agent_core/workspace/WorkspaceFilesRoadTests.cpp:36
  tests/agent_core/workspace/WorkspaceFilesTests.cpp:37
  tests/agent_core/workspace/WorkspaceServiceTests.cpp:38
  tests/agent_core/workspace/WorkspaceTunnelHandlerTests.cpp:39
  tests/agent_core/workspace/WorkspaceUploadsTests.cpp:40
  tests/agent_core/worktrees/TaskWorktreeRoadTests.cpp:32
  tests/agent_core/worktrees/WorkingChangesReaderTests.cpp:33
  tests/agent_core/worktrees/WorkingChangesServiceTests.cpp:33
  tests/agent_core/worktrees/WorktreeManagerTests.cpp:33
  tests/agent_core/worktrees/WorktreeMergeTests.cpp:33
  tests/apps/DaemonArtifactTests.cpp:41
  tests/apps/DaemonClaudeApprovalTests.cpp:41
  tests/apps/DaemonCodexBridgeTests.cpp:41
  tests/apps/DaemonCodexHistoryTests.cpp:41
  tests/apps/DaemonEndToEndTests.cpp:41
  tests/apps/DaemonHarnessAcpTests.cpp:41
  tests/apps/DaemonHarnessTests.cpp:42
  tests/apps/DaemonOpenClawTests.cpp:41
  tests/apps/DaemonPreviewTests.cpp:41
  tests/apps/KestrowEntryTests.cpp:42
  tests/connector_kit/agent_tools/TranscriptFileRefsTests.cpp:43
  tests/connector_kit/dispatch/MessageFetchTests.cpp:43
  tests/connector_kit/dispatch/TaskCommandsTests.cpp:43
  tests/connector_kit/dispatch/WorktreeCommandsTests.cpp:43
  tests/connector_kit/files/DirectoryProbeTests.cpp:43
  tests/connector_kit/files/SQLiteDatabaseTests.cpp:43
  tests/connector_kit/files/WorktreeResolverTests.cpp:43
  tests/connector_kit/net/LocalHookServerSocketTests.cpp:43
  tests/connector_kit/net/LocalHookServerTests.cpp:44
  tests/connector_kit/net/LoopbackRuleTests.cpp:45
  tests/connector_kit/net/PortableWebSocketTransportTests.cpp:46
  tests/connector_kit/net/UnixSocketTests.cpp:44
  tests/connector_kit/process/AgentPathsTests.cpp:44
  tests/connector_kit/rpc/StreamJSONReaderTests.cpp:44
  tests/connector_kit/store/TaskStoreArchivesTests.cpp:44
  tests/connector_kit/store/TaskStoreArtifactsTests.cpp:45
  tests/connector_kit/store/TaskStoreProjectsTests.cpp:44
  tests/connectors/acp/AcpHubTests.cpp:47
  tests/connectors/acp/AcpMessagesTests.cpp:48
  tests/connectors/acp/AcpReverseLinkTests.cpp:49
  tests/connectors/acp/AcpSessionStateTests.cpp:50
  tests/connectors/claude/ClaudeConnectorApprovalTests.cpp:50
  tests/connectors/claude/ClaudeConnectorRealProgramTests.cpp:47
  tests/connectors/claude/ClaudeConnectorSessionTests.cpp:51
  tests/connectors/claude/ClaudeDesktopSessionIndexTests.cpp:47
  tests/connectors/claude/ClaudeHookInstallerTests.cpp:47
  tests/connectors/claude/ClaudeHookScriptTests.cpp:47
  tests/connectors/claude/ClaudeMessageReaderTests.cpp:47
  tests/connectors/claude/ClaudeModelsTests.cpp:47
  tests/connectors/claude/ClaudePathsTests.cpp:48
  tests/connectors/claude/ClaudeRealHooksTests.cpp:48
  tests/connectors/claude/ClaudeRealTranscriptTests.cpp:49
  tests/connectors/claude/ClaudeSessionHistoryTests.cpp:47
  tests/connectors/claude/ClaudeTranscriptTextTests.cpp:48
  tests/connectors/codex/CodexAppServerRealProgramTests.cpp:48
  tests/connectors/codex/CodexAppServerRequestsTests.cpp:49
  tests/connectors/codex/CodexAppServerTests.cpp:50
  tests/connectors/codex/CodexBridgeDescriptorTests.cpp:51
  tests/connectors/codex/CodexBridgeProcessTests.cpp:52
  tests/connectors/codex/CodexConnectorRealProgramTests.cpp:53
  tests/connectors/codex/CodexConnectorRecordsTests.cpp:48
  tests/connectors/codex/CodexConnectorScenarioTests.cpp:54
  tests/connectors/dsh/DshCommandRoutingTests.cpp:51
  tests/connectors/dsh/DshConnectorTests.cpp:55
  tests/connectors/dsh/DshInstallationTests.cpp:48
  tests/connectors/dsh/DshRecordsTests.cpp:49
  tests/connectors/dsh/DshSessionScannerTests.cpp:48
  tests/connectors/dsh/DshTaskMappingTests.cpp:49
  tests/connectors/dsh/DshTranscriptDecoderTests.cpp:49
  tests/connectors/dsh/DshTranscriptParserTests.cpp:51
  tests/connectors/dsh/DshWebClientTests.cpp:50
  tests/connectors/dsh/DshWebLinkTests.cpp:52
  tests/connectors/dsh/DshWebLocatorTests.cpp:53
  tests/connectors/dsh/DshWebMuxTests.cpp:54
  tests/connectors/hermes/HermesSQLTests.cpp:49
  tests/connectors/hermes/HermesStateReaderTests.cpp:51
  tests/connectors/hermes/HermesStreamReaderTests.cpp:49
  tests/connectors/openclaw/OpenClawConnectorTests.cpp:52
  tests/connectors/openclaw/OpenClawMessageReaderTests.cpp:51
  tests/connectors/openclaw/OpenClawRecordsTests.cpp:53
  tests/connectors/opencode/OpenCodeSessionReaderTests.cpp:52
  tests/connectors/pi/PiConnectorTests.cpp:50
  tests/connectors/pi/PiMessageReaderTests.cpp:54
  tests/connectors/pi/PiRealProgramTests.cpp:51
  tests/connectors/pi/PiSessionFileTests.cpp:50
  tests/connectors/pi/PiSessionReaderTests.cpp:55
  tests/host_kit/cli/UninstallCommandTests.cpp:56
  tests/host_kit/desktop/SettingsPageTests.cpp:56
  tests/host_kit/desktop/SettingsPanesTests.cpp:57
  tests/host_kit/desktop/TrayControllerTests.cpp:56
  tests/host_kit/desktop/TrayMenuTests.cpp:58
  tests/host_kit/install/ProcessResultTests.cpp:56
  tests/host_kit/install/ServiceInstallerTests.cpp:56
  tests/host_kit/install/StartupFilesTests.cpp:56
  tests/host_kit/install/UninstallPathsTests.cpp:56
  tests/host_kit/paths/HostPathsTests.cpp:56
  tests/host_kit/ui/SettingsPaneScreensTests.cpp:59
  tests/host_kit/ui/SettingsWindowTests.cpp:60
  tests/host_kit/ui/TrayMenuViewTests.cpp:61
  tests/host_kit/update/UpdateCheckTests.cpp:57
  tests/host_kit/update/UpdaterTests.cpp:58
  tests/platform/FreedesktopTrashTests.cpp:62
  tests/platform/PlatformPathTests.cpp:62
  tests/platform/SystemSupportTests.cpp:62
  tests/protocol/EventTests.cpp:63
  tests/protocol/ProtocolJSONTests.cpp:63
  tests/protocol/ProtocolJSONTextTests.cpp:63
  tests/protocol/RelayFrameTests.cpp:64
  tests/protocol/SealedEventTests.cpp:63
  tests/protocol/SealerTests.cpp:63
  tests/protocol/TerminalMessageTests.cpp:63
  tests/protocol/WorkspaceChannelFuzzTests.cpp:63
  tests/protocol/WorkspacePacketTests.cpp:64
  tests/protocol/WorkspaceRequestTests.cpp:65
  tests/support/SimHarness.cpp:66
  tools/common/LoopbackServer.cpp:67
  tools/phone-sim/TerminalWord.cpp:68
  tools/phone-sim/WorkspaceWord.cpp:68
  tools/relay-sim/RelayVisitors.cpp:69
)

# Every target made in the given directories builds its sources in groups: the ordinary ones
# in batches of CMAKE_UNITY_BUILD_BATCH_SIZE in their own order (as CMake's batch mode would),
# the listed ones in their groups, and the ones marked SKIP_UNITY_BUILD_INCLUSION alone.
function(kestro_apply_unity_groups)
  set(listed_groups "")
  foreach(entry ${KESTRO_UNITY_EXCLUSIONS})
    if(entry MATCHES "^(.+):([0-9]+)$")
      set(group_of_${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1} listed${CMAKE_MATCH_2})
    else()
      set(group_of_${CMAKE_SOURCE_DIR}/${entry} alone)
    endif()
  endforeach()
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(unity ${target} UNITY_BUILD)
      if(NOT unity OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(target_dir ${target} SOURCE_DIR)
      get_target_property(sources ${target} SOURCES)
      set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
      set(ordinary 0)
      foreach(source ${sources})
        if(NOT source MATCHES "\\.(cpp|cc|cxx|c)$")
          continue()
        endif()
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${target_dir})
        get_source_file_property(skip ${path} DIRECTORY ${target_dir} SKIP_UNITY_BUILD_INCLUSION)
        if(skip OR "${group_of_${path}}" STREQUAL "alone")
          continue()
        endif()
        if(DEFINED group_of_${path})
          set(group ${group_of_${path}})
        else()
          math(EXPR batch "${ordinary} / ${CMAKE_UNITY_BUILD_BATCH_SIZE}")
          math(EXPR ordinary "${ordinary} + 1")
          set(group batch${batch})
        endif()
        set_source_files_properties(${path} DIRECTORY ${target_dir} PROPERTIES UNITY_GROUP ${group})
      endforeach()
    endforeach()
  endforeach()
endfunction()
