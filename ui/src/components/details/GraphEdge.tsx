import { BaseEdge, getBezierPath, useStore, type EdgeProps, type ReactFlowState } from '@xyflow/react';
import { memo, useMemo } from 'react';
import { clipCurve, viewRegion, type Region } from './edgeClip';

// Compared by value, so that the edge draws again only when the region changes.
const regionOf = (s: ReactFlowState) => viewRegion(s.transform, s.width, s.height);
const sameRegion = (a: Region, b: Region) => a.left === b.left && a.top === b.top && a.right === b.right && a.bottom === b.bottom;

// The graph view's own curved edge, cut off past the region around the view
// (see edgeClip): the same look on screen, with short dashed strokes.
export const GraphEdge = memo(function GraphEdge({
  id,
  sourceX,
  sourceY,
  targetX,
  targetY,
  sourcePosition,
  targetPosition,
  style,
  markerStart,
  markerEnd,
  interactionWidth,
}: EdgeProps) {
  const region = useStore(regionOf, sameRegion);
  const d = useMemo(() => {
    const [path] = getBezierPath({ sourceX, sourceY, sourcePosition, targetX, targetY, targetPosition });
    return clipCurve(path, region);
  }, [sourceX, sourceY, sourcePosition, targetX, targetY, targetPosition, region]);
  return <BaseEdge id={id} path={d} style={style} markerStart={markerStart} markerEnd={markerEnd} interactionWidth={interactionWidth} />;
});
