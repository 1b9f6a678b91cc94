# Unity builds (the ci and release presets) compile a target's sources in batches of sixteen, one
# translation unit each, so that the precompiled header, the parsing of the shared headers and the
# sanitizer set-up are paid once per batch rather than once per file.
#
# The files below define, at namespace scope, a name that an ordinary neighbour defines too (or an
# overload of it, which a neighbour's call could pick up instead of its own), so they cannot join
# the ordinary batches. scripts/unity-groups sorts them into groups of their own
# in which no name is defined twice (the number after each file); a file listed without a number
# is compiled alone. A file leaves this list once its helpers are renamed or shared.
set(KESTRO_UNITY_EXCLUSIONS
  fuzz/relay_answers/harness.cpp:61
  fuzz/settings_files/harness.cpp:61
  fuzz/task_lists/harness.cpp:62
  fuzz/task_tools/harness.cpp:62
  fuzz/terminal/harness.cpp:61
  src/agent_core/artifacts/MediaChecks.cpp:1
  src/agent_core/previews/LocalWebSocketBridge.cpp:1
  src/agent_core/previews/PreviewShareRules.cpp:1
  src/agent_core/tool_api/LocalToolAPI.cpp:1
  src/agent_core/workspace/WorkspaceEndpoints.cpp:2
  src/agent_core/workspace/terminals/TerminalAttachment.cpp:1
  src/agent_core/worktrees/GitRunner.cpp:2
  src/agent_core/worktrees/WorktreeManager.cpp:2
  src/agent_core/worktrees/WorktreeMerge.cpp:1
  src/connector_kit/files/DirectoryProbe.cpp:5
  src/connector_kit/files/WorktreeResolver.cpp:5
  src/connector_kit/process/AgentSubprocess.cpp:19
  src/connector_kit/store/TaskStoreApply.cpp:6
  src/connectors/acp/AcpConnectorHelpers.cpp:7
  src/connectors/acp/AcpHubRefresh.cpp:10
  src/connectors/acp/AcpReverseServer.cpp:11
  src/connectors/acp/AcpSessionArchive.cpp:7
  src/connectors/claude/ClaudeConnectorApprovals.cpp:12
  src/connectors/claude/ClaudeDesktopSessionIndex.cpp:7
  src/connectors/claude/ClaudeFailure.cpp:7
  src/connectors/claude/ClaudeTranscriptText.cpp:7
  src/connectors/codex/CodexAppServerLink.cpp:14
  src/connectors/codex/CodexAppServerRequests.cpp:7
  src/connectors/codex/CodexBridgeRouter.cpp:7
  src/connectors/codex/CodexConnector.cpp:14
  src/connectors/codex/CodexConnectorOperations.cpp:15
  src/connectors/codex/CodexLiveThreads.cpp:17
  src/connectors/codex/CodexMessageReader.cpp:7
  src/connectors/codex/CodexNotification.cpp:8
  src/connectors/codex/CodexObserver.cpp:18
  src/connectors/codex/CodexPendingRequests.cpp:16
  src/connectors/codex/CodexThreadReader.cpp:8
  src/connectors/dsh/DshConnector.cpp:20
  src/connectors/dsh/DshConnectorCommands.cpp:21
  src/connectors/dsh/DshConnectorWeb.cpp:22
  src/connectors/dsh/DshInstallation.cpp:7
  src/connectors/dsh/DshSessionScanner.cpp:7
  src/connectors/dsh/DshTaskMapping.cpp:12
  src/connectors/dsh/DshTranscriptDecoder.cpp:8
  src/connectors/dsh/DshWebLocator.cpp:9
  src/connectors/hermes/HermesConnector.cpp:7
  src/connectors/openclaw/OpenClawCommands.cpp:7
  src/connectors/openclaw/OpenClawConfig.cpp:7
  src/connectors/openclaw/OpenClawConnector.cpp:8
  src/connectors/openclaw/OpenClawGateway.cpp:9
  src/connectors/openclaw/OpenClawRecords.cpp:7
  src/connectors/opencode/OpenCodeSessionReader.cpp:13
  src/connectors/pi/PiConnector.cpp:8
  src/connectors/pi/PiMessageReader.cpp:7
  src/connectors/pi/PiSessionFile.cpp:9
  src/connectors/pi/PiSessionReader.cpp:10
  src/host_kit/cli/RelayCommand.cpp:23
  src/host_kit/desktop/settings/SettingsWindowModel.cpp:23
  src/host_kit/ui/PairingWindow.cpp:23
  src/host_kit/ui/SettingsWindow.cpp:24
  src/host_kit/ui/WidgetStructure.cpp:23
  src/host_kit/update/UpdaterDownload.cpp:23
  src/platform/posix/WorkspaceDisk.cpp:25
  src/protocol/sealing/SealingError.cpp:26
  src/protocol/workspace/TerminalMessage.cpp:27
  src/protocol/workspace/WorkspaceReply.cpp:28
  tests/agent_core/artifacts/MediaChecksTests.cpp:29
  tests/agent_core/host/ConnectorSupervisionTests.cpp:29
  tests/agent_core/host/SessionConnectorsRepairTests.cpp:29
  tests/agent_core/host/TaskActivityTrackerTests.cpp:29
  tests/agent_core/previews/LocalWebSocketBridgeTests.cpp:30
  tests/agent_core/previews/PreviewTunnelTests.cpp:31
  tests/agent_core/previews/StaticDirectoryOriginTests.cpp:29
  tests/agent_core/relay/RelayAPITests.cpp:31
  tests/agent_core/relay/RelayClientEndToEndTests.cpp:30
  tests/agent_core/workspace/WorkspaceEndpointsTests.cpp:30
  tests/agent_core/workspace/WorkspaceServiceTests.cpp:34
  tests/agent_core/workspace/WorkspaceTunnelHandlerTests.cpp:35
  tests/agent_core/workspace/files/WindowsReplaceRecoveryTests.cpp:31
  tests/agent_core/workspace/files/WorkspaceFilesRoadTests.cpp:32
  tests/agent_core/workspace/files/WorkspaceFilesTests.cpp:33
  tests/agent_core/workspace/files/WorkspaceUploadsTests.cpp:36
  tests/agent_core/workspace/terminals/TerminalAttachmentTests.cpp:29
  tests/connector_kit/net/BeastHTTPClientTests.cpp:37
  tests/connector_kit/net/BeastWebSocketTransportTests.cpp:37
  tests/connector_kit/net/LocalHookServerSocketTests.cpp:38
  tests/connector_kit/net/LocalHookServerTests.cpp:39
  tests/connector_kit/net/LoopbackRuleTests.cpp:40
  tests/connector_kit/net/UnixSocketTests.cpp:37
  tests/connector_kit/rpc/StreamJSONReaderTests.cpp:37
  tests/connector_kit/store/TaskStoreArchivesTests.cpp:37
  tests/connector_kit/store/TaskStoreArtifactsTests.cpp:38
  tests/connectors/acp/AcpMessagesTests.cpp:41
  tests/connectors/acp/AcpReverseLinkTests.cpp:42
  tests/connectors/acp/AcpSessionStateTests.cpp:43
  tests/connectors/claude/ClaudeConnectorApprovalTests.cpp:43
  tests/connectors/claude/ClaudeConnectorRealProgramTests.cpp:41
  tests/connectors/claude/ClaudeConnectorSessionTests.cpp:44
  tests/connectors/claude/ClaudeHookInstallerTests.cpp:41
  tests/connectors/claude/ClaudeHookScriptTests.cpp:41
  tests/connectors/claude/ClaudeMessageReaderTests.cpp:41
  tests/connectors/claude/ClaudeModelsTests.cpp:41
  tests/connectors/claude/ClaudePathsTests.cpp:42
  tests/connectors/claude/ClaudeRealHooksTests.cpp:42
  tests/connectors/claude/ClaudeRealTranscriptTests.cpp:43
  tests/connectors/claude/ClaudeSessionHistoryTests.cpp:41
  tests/connectors/claude/ClaudeTranscriptTextTests.cpp:42
  tests/connectors/codex/CodexAppServerRealProgramTests.cpp:41
  tests/connectors/codex/CodexAppServerRequestsTests.cpp:41
  tests/connectors/codex/CodexBridgeProcessTests.cpp:42
  tests/connectors/codex/CodexConnectorRealProgramTests.cpp:43
  tests/connectors/codex/CodexConnectorRecordsTests.cpp:41
  tests/connectors/dsh/DshCommandRoutingTests.cpp:44
  tests/connectors/dsh/DshRecordsTests.cpp:42
  tests/connectors/dsh/DshSessionScannerTests.cpp:41
  tests/connectors/dsh/DshTaskMappingTests.cpp:42
  tests/connectors/dsh/DshTranscriptDecoderTests.cpp:42
  tests/connectors/dsh/DshTranscriptParserTests.cpp:41
  tests/connectors/dsh/DshWebLinkTests.cpp:45
  tests/connectors/hermes/HermesSQLTests.cpp:41
  tests/connectors/hermes/HermesStateReaderTests.cpp:42
  tests/connectors/hermes/HermesStreamReaderTests.cpp:41
  tests/connectors/openclaw/OpenClawConnectorTests.cpp:45
  tests/connectors/openclaw/OpenClawMessageReaderTests.cpp:42
  tests/connectors/openclaw/OpenClawRecordsTests.cpp:43
  tests/connectors/opencode/OpenCodeSessionReaderTests.cpp:44
  tests/connectors/pi/PiMessageReaderTests.cpp:45
  tests/connectors/pi/PiRealProgramTests.cpp:44
  tests/connectors/pi/PiSessionFileTests.cpp:41
  tests/connectors/pi/PiSessionReaderTests.cpp:46
  tests/host_kit/desktop/settings/SettingsPageTests.cpp:47
  tests/host_kit/desktop/settings/SettingsPanesTests.cpp:48
  tests/host_kit/desktop/tray/TrayControllerTests.cpp:47
  tests/host_kit/desktop/tray/TrayMenuTests.cpp:49
  tests/host_kit/ui/SettingsPaneScreensTests.cpp:50
  tests/host_kit/ui/SettingsWindowTests.cpp:51
  tests/host_kit/ui/TrayMenuViewTests.cpp:52
  tests/host_kit/update/UpdateCheckTests.cpp:47
  tests/host_kit/update/UpdaterTests.cpp:48
  tests/platform/SystemSupportTests.cpp:53
  tests/protocol/codec/ProtocolJSONTests.cpp:54
  tests/protocol/codec/ProtocolJSONTextTests.cpp:54
  tests/protocol/records/EventTests.cpp:54
  tests/protocol/relay/RelayFrameTests.cpp:55
  tests/protocol/relay/SealedEventTests.cpp:54
  tests/protocol/sealing/SealerTests.cpp:54
  tests/protocol/workspace/TerminalMessageTests.cpp:54
  tests/protocol/workspace/WorkspaceChannelFuzzTests.cpp:54
  tests/protocol/workspace/WorkspacePacketTests.cpp:55
  tests/protocol/workspace/WorkspaceRequestTests.cpp:56
  tests/support/SimHarness.cpp:57
  tools/common/LoopbackServer.cpp:58
  tools/phone-sim/TerminalWord.cpp:59
  tools/phone-sim/WorkspaceWord.cpp:59
  tools/relay-sim/RelayVisitors.cpp:60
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
