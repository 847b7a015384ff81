// Window drag regions. The interface only marks them: the host's page script turns a primary-button
// press on a marked element into a window move and a double press into maximise/restore. The script
// looks at the pressed element itself, so a region's plain children carry the mark too; controls never do.
export const DRAG_REGION = { "data-drag-region": "true" } as const;
