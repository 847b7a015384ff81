// Tamil catalogue, loaded when it is chosen. It holds English's sections with the same keys and
// placeholders; until it is translated it is empty and every key shows its English text.
import type { Catalogue } from "../catalogue";

const catalogue: Catalogue = {};

export default catalogue;
